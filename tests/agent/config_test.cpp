/*
 * Tests for load_config, which builds an AgentConfig from a settings file and the process
 * environment. A variable already in the environment wins over the file, even when it is empty.
 * File entries are exported to the environment, including ones the record has no field for. An
 * interval that does not parse keeps its default and is reported through the optional ConfigError
 * rather than thrown. The fixture clears every listed variable before and after each test, so
 * exports from one test do not leak into the next.
 */
#include "agent/config.h"

#include <gtest/gtest.h>

#include "common/environment.h"
#include "platform/system_info.h"
#include "tests/support/temp_dir.h"

namespace {

namespace env = common::env;

// SetUp unsets exactly these, so any variable a test sets or a file exports must appear here or it
// outlives the test.
const char* const kVariables[] = {
    "HALVEX_API_URL",          "HALVEX_DEVICE_TOKEN",  "HALVEX_DEVICE_ID",
    "HALVEX_TENANT_ID",        "HALVEX_LOG_LEVEL",     "HALVEX_SCAN_INTERVAL",
    "HALVEX_MONITOR_INTERVAL", "HALVEX_DASHBOARD_URL", "HALVEX_EXTRA_KEY"};

class LoadConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) env::unset(name);
  }
  // Runs the same clearing afterwards, which removes what load_config exported from the file.
  void TearDown() override { SetUp(); }

  // Writes the text to .env in the fixture's temporary directory. The default null error pointer
  // asks for no report.
  agent::AgentConfig load(const std::string& file_text,
                          std::optional<agent::ConfigError>* error = nullptr) {
    testing_support::write_file(dir_ / ".env", file_text);
    return agent::load_config(dir_ / ".env", error);
  }

  testing_support::TempDir dir_;
};

TEST_F(LoadConfig, DefaultsWithoutFileOrEnvironment) {
  // The absent file yields the built-in defaults, with the host name as device id.
  auto config = agent::load_config(dir_ / "absent.env");
  EXPECT_EQ(config.api_url, "https://api.halvexcybersecurity.com");
  EXPECT_EQ(config.device_token, "");
  EXPECT_EQ(config.tenant_id, "");
  EXPECT_EQ(config.device_id, platform::host_name());
  EXPECT_EQ(config.log_level, "INFO");
  EXPECT_EQ(config.scan_interval, 60);
  EXPECT_EQ(config.monitor_interval, 30);
}

TEST_F(LoadConfig, FileFillsFieldsAndEnvironment) {
  // Each line exercises a parsing rule: quotes are stripped, a value keeps its own "=", padding
  // around a number is accepted, and text that is not a number keeps the default.
  auto config = load(
      "HALVEX_API_URL=http://127.0.0.1:9/\n"
      "HALVEX_DEVICE_TOKEN='tok'\n"
      "HALVEX_TENANT_ID=\"a=b\"\n"
      "HALVEX_DEVICE_ID=dev-1\n"
      "HALVEX_LOG_LEVEL=debug\n"
      "HALVEX_SCAN_INTERVAL= 15 \n"
      "HALVEX_MONITOR_INTERVAL=soon\n"
      "HALVEX_EXTRA_KEY=reaches children\n"
      "HALVEX_DASHBOARD_URL=http://ignored\n");
  EXPECT_EQ(config.api_url, "http://127.0.0.1:9/");
  EXPECT_EQ(config.device_token, "tok");
  EXPECT_EQ(config.tenant_id, "a=b");
  EXPECT_EQ(config.device_id, "dev-1");
  EXPECT_EQ(config.log_level, "debug");
  EXPECT_EQ(config.scan_interval, 15);
  EXPECT_EQ(config.monitor_interval, 30);  // not a number: default kept, raw text exported
  EXPECT_EQ(env::get("HALVEX_MONITOR_INTERVAL"), "soon");
  EXPECT_EQ(env::get("HALVEX_EXTRA_KEY"), "reaches children");
  // The dashboard address is taken when the program loads; a settings file cannot move it.
  EXPECT_EQ(agent::DASHBOARD_URL(), "https://app.halvexcybersecurity.com");
}

TEST_F(LoadConfig, EnvironmentWinsEvenWhenEmpty) {
  env::set("HALVEX_DEVICE_TOKEN", "");
  env::set("HALVEX_SCAN_INTERVAL", "5");
  // The file's values lose to the environment's, even to the empty token.
  auto config = load("HALVEX_DEVICE_TOKEN=from-file\nHALVEX_SCAN_INTERVAL=99\n");
  EXPECT_EQ(config.device_token, "");
  EXPECT_EQ(config.scan_interval, 5);
}

// The record is built whatever the intervals hold, so that the one-shot commands work; the
// first variable that does not parse is described for the run to refuse, and keeps its default.
TEST_F(LoadConfig, NonIntegerIntervalInEnvironmentIsReportedNotThrown) {
  // Each variable is tried alone with "1m". The error names the variable and quotes the value, and
  // both intervals keep their defaults.
  for (const char* name : {"HALVEX_SCAN_INTERVAL", "HALVEX_MONITOR_INTERVAL"}) {
    SCOPED_TRACE(name);
    env::set(name, "1m");
    std::optional<agent::ConfigError> error;
    auto config = agent::load_config(dir_ / "absent.env", &error);
    ASSERT_TRUE(error);
    EXPECT_NE(std::string(error->what()).find(name), std::string::npos);
    EXPECT_NE(std::string(error->what()).find("'1m'"), std::string::npos);
    EXPECT_EQ(config.scan_interval, 60);
    EXPECT_EQ(config.monitor_interval, 30);
    // The same bad value without an error pointer still loads without throwing.
    EXPECT_NO_THROW(agent::load_config(dir_ / "absent.env"));
    env::unset(name);
  }
  env::set("HALVEX_SCAN_INTERVAL", "abc");
  env::set("HALVEX_MONITOR_INTERVAL", "xyz");
  std::optional<agent::ConfigError> error;
  // The file's 15 is ignored because the environment holds "abc", so the default 60 stays. The
  // scan interval is the one reported, although both variables are bad.
  auto config = load("HALVEX_SCAN_INTERVAL=15\n", &error);
  ASSERT_TRUE(error);
  EXPECT_NE(std::string(error->what()).find("HALVEX_SCAN_INTERVAL"), std::string::npos);
  EXPECT_EQ(config.scan_interval, 60) << "the environment holds the variable; the file does not";

  std::optional<agent::ConfigError> none;
  // Padding around an environment number is accepted: " 7 " gives 7 and no error.
  env::set("HALVEX_SCAN_INTERVAL", " 7 ");
  env::unset("HALVEX_MONITOR_INTERVAL");
  EXPECT_EQ(agent::load_config(dir_ / "absent.env", &none).scan_interval, 7);
  EXPECT_FALSE(none);
}

}  // namespace
