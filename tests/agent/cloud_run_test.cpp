// The real binary against a loopback cloud service: a fresh installation enrolled through the
// browser approval starts monitoring in the same process; an installation enrolled by code runs,
// sends its heartbeat a minute after the start, and leaves its token in no output and no file
// other than the settings file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "common/environment.h"
#include "platform/system_info.h"
#include "tests/support/agent_process.h"
#include "tests/support/http_server.h"
#include "tests/support/offline_env.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::AgentProcess;
using testing_support::read_file;
using testing_support::TempDir;

// A stand-in for xdg-open first on PATH (of this process, and so of the agents it starts): it
// records its arguments and opens nothing.
class FakeBrowser {
 public:
  // Saves the caller's PATH so the destructor can restore it; when PATH was unset, the fallback
  // /usr/bin:/bin follows the fake directory, and the destructor leaves the changed PATH in place
  // because there is nothing to restore.
  FakeBrowser() : old_path_(common::env::get("PATH")) {
    const fs::path script = dir_ / "xdg-open";
    // The script writes its argument count, then each argument on its own line, into "opened" next
    // to itself. A later call overwrites the file, so one call with one URL leaves "1\n<url>\n".
    testing_support::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" +
                                            (dir_ / "opened").string() + "\"\n");
    ::chmod(script.c_str(), 0755);
    // Prepending puts the fake ahead of any real opener. Agents started later inherit it, because
    // it is set in this process's environment.
    common::env::set("PATH", dir_.path().string() + ":" + old_path_.value_or("/usr/bin:/bin"));
  }
  ~FakeBrowser() {
    if (old_path_) common::env::set("PATH", *old_path_);
  }

  // What the opener was given ("<count>\n<arg>\n..."), once it has run.
  std::string opened() const {
    // The agent may run the opener after printing its dialogue, so this polls up to 400 times at
    // 25 ms, about ten seconds. It then reads the file whether or not it has appeared.
    for (int i = 0; i < 400 && !fs::exists(dir_ / "opened"); ++i) std::this_thread::sleep_for(25ms);
    return read_file(dir_ / "opened");
  }

 private:
  // The script directory lives as long as the object, so the PATH entry stays valid until the
  // destructor restores PATH.
  TempDir dir_;
  std::optional<std::string> old_path_;
};

// Every regular file below `root`, but `except`.
std::vector<fs::path> files_below(const fs::path& root, const fs::path& except) {
  std::vector<fs::path> files;
  // The walk is recursive, so files in subdirectories such as the log directory are included.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Paths compare by their spelling, so `except` must be built from `root` the same way the walk
    // builds its paths.
    if (entry.is_regular_file() && entry.path() != except) files.push_back(entry.path());
  }
  return files;
}

// Reads the raw bytes so that text inside binary files, such as a database, can be searched.
std::string binary_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(CloudRun, BrowserApprovalStartsMonitoringInTheSameProcess) {
  FakeBrowser browser;
  TempDir home, feeds;
  testing_support::HttpServer cloud;
  const std::string token = "tok-e2e-approved-6b2f";
  // The request reply gives no device code, so the test later takes the code from the request the
  // agent sent.
  cloud.script("/api/v1/auth/device/request", {{.status = 200, .body = "{}"}});
  // The poll replies are served in order: two pendings, then the approval. The agent must
  // therefore poll exactly three times, as checked below.
  cloud.script("/api/v1/auth/device/poll",
               {{.status = 200, .body = R"({"status": "pending"})"},
                {.status = 200, .body = R"({"status": "pending"})"},
                {.status = 200,
                 .body = "{\"status\": \"approved\", \"device_token\": \"" + token +
                         "\", \"tenant_id\": \"tenant-4\"}"}});

  // DISPLAY is set so that the agent sees a desktop to approve in and takes the browser path. HOME
  // is the temporary directory, so the settings file lands inside it.
  AgentProcess agent(
      {.home = home.path(),
       .args = {"--no-tray"},
       .env = {{"HALVEX_API_URL", cloud.url("/")},
               {"HALVEX_DASHBOARD_URL", "https://dashboard.invalid"},
               {"HALVEX_FEEDS_FILE", testing_support::offline_feeds_file(feeds.path())},
               {"DISPLAY", ":99"}}});
  // The banner appears only after enrolment has finished and monitoring has started, so waiting
  // for it covers the whole dialogue.
  ASSERT_TRUE(agent.wait_for("Press Ctrl+C to stop.", 60s)) << agent.output();
  const std::string out = agent.output();

  auto registration = cloud.requests("/api/v1/auth/device/request");
  ASSERT_EQ(registration.size(), 1u);
  // The expected approval URL is the dashboard address plus the code the agent itself generated
  // and sent.
  const std::string code = nlohmann::json::parse(registration[0].body)["device_code"];
  const std::string url = "https://dashboard.invalid/auth/device?code=" + code;
  const fs::path env_file = home.path() / ".halvexcybersecurity" / ".env";
  const std::string dialogue =
      "HalvexCybersecurity Agent v1.0.2\n\n"
      "\nOpening browser for authentication...\nIf the browser doesn't open, visit:\n  " +
      url + "\n\nWaiting for approval...\n\nDevice authorized!\n  Token saved to " +
      env_file.string() + "\n\nStarting monitoring...\n\n";
  // The whole dialogue must be a prefix of the output, so any extra or reordered line before
  // monitoring starts fails the test.
  EXPECT_TRUE(out.starts_with(dialogue)) << out;
  // The opener got exactly one argument, the approval URL.
  EXPECT_EQ(browser.opened(), "1\n" + url + "\n");
  EXPECT_EQ(cloud.requests("/api/v1/auth/device/poll").size(), 3u);

  // The runtime runs with the new token: the forwarder starts, and so does the heartbeat.
  EXPECT_NE(out.find("Cloud forwarder started"), std::string::npos) << out;
  const std::string settings = read_file(env_file);
  // Keys are checked in order. The API URL is expected as the cloud URL with an empty path,
  // although the agent was given the one with "/". The activation time is left open because it
  // varies.
  EXPECT_TRUE(settings.starts_with("HALVEX_DEVICE_TOKEN=" + token + "\nHALVEX_API_URL=" +
                                   cloud.url("") + "\nHALVEX_DEVICE_ID=" + platform::host_name() +
                                   "\nHALVEX_TENANT_ID=tenant-4\nHALVEX_ACTIVATED_AT="))
      << settings;
  struct stat st {};
  ASSERT_EQ(::stat(env_file.c_str(), &st), 0);
  // The settings file holds the token, so its permission bits must be owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(), 0) << agent.output();
  // After the stop, the token still appears nowhere in the agent's output.
  EXPECT_EQ(agent.output().find(token), std::string::npos);
}

TEST(CloudRun, FailedApprovalPrintsTheAlternatives) {
  FakeBrowser browser;
  TempDir home;
  testing_support::HttpServer cloud;
  // The request reply has no body. A single 410 on the first poll ends the wait at once.
  cloud.script("/api/v1/auth/device/request", {{.status = 200}});
  cloud.script("/api/v1/auth/device/poll", {{.status = 410}});
  auto [status, out] =
      testing_support::run_agent({.home = home.path(),
                                  .args = {"--no-tray"},
                                  .env = {{"HALVEX_API_URL", cloud.url("/")}, {"DISPLAY", ":99"}}});
  EXPECT_EQ(status, 1);
  // The compile-time path of the binary under test; the agent prints the alternative commands with
  // it.
  const std::string bin = HALVEX_AGENT_BINARY;
  EXPECT_TRUE(out.ends_with(
      "Waiting for approval.\n\nDevice code expired. Run the agent again to "
      "retry.\n\nAlternatively:\n  " +
      bin + " --activate CODE   (headless / SSH)\n  " + bin + " --dry-run         (local only)\n"))
      << out;
  // A failed approval leaves no settings file behind.
  EXPECT_FALSE(fs::exists(home.path() / ".halvexcybersecurity" / ".env"));
}

// Waits the real minute before the first heartbeat.
TEST(CloudRun, EnrolledAgentBeatsAfterAMinuteAndNeverShowsItsToken) {
  TempDir home;
  testing_support::HttpServer cloud;
  const std::string token = "tok-e2e-secret-9c41";
  // The device id in this reply is the one the heartbeat body must carry later.
  cloud.script("/api/v1/activate",
               {{.status = 200,
                 .body = "{\"device_token\": \"" + token +
                         "\", \"device_id\": \"dev-e2e\", \"tenant_id\": \"t-1\"}"}});
  cloud.script("/api/v1/endpoints/heartbeat", {{.status = 200}});
  cloud.script("/api/v1/ingest", {{.status = 200}});
  cloud.script("/health", {{.status = 200}});
  TempDir feeds;
  // One environment serves the activation, the run and the status call. DEBUG makes the "Heartbeat
  // sent" log line appear. The PATH built by quiet_network_path is checked below through the
  // absence of "Could not resolve host".
  const std::map<std::string, std::string> env = {
      {"HALVEX_API_URL", cloud.url("/")},
      {"HALVEX_LOG_LEVEL", "DEBUG"},
      {"HALVEX_FEEDS_FILE", testing_support::offline_feeds_file(feeds.path())},
      {"PATH", testing_support::quiet_network_path(feeds.path())}};

  std::vector<std::string> outputs;
  // The activation runs once and exits. Its output is kept for the final token search.
  auto [activated, activation] = testing_support::run_agent(
      {.home = home.path(), .args = {"--activate", "abc-123"}, .env = env});
  ASSERT_EQ(activated, 0) << activation;
  outputs.push_back(activation);

  AgentProcess agent({.home = home.path(), .args = {"--no-tray"}, .env = env});
  ASSERT_TRUE(agent.wait_for("Press Ctrl+C to stop.", 60s)) << agent.output();
  // The start of the minute is taken once the banner appears, so the 55 s bound below leaves about
  // five seconds of slack.
  const auto running = std::chrono::system_clock::now();
  // Polls up to 1200 times at 100 ms, about two minutes, and stops at the first heartbeat.
  for (int i = 0; i < 1200 && cloud.requests("/api/v1/endpoints/heartbeat").empty(); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  auto beats = cloud.requests("/api/v1/endpoints/heartbeat");
  // The loop stops at the first beat, so more than one beat would mean beats came faster than the
  // poll.
  ASSERT_EQ(beats.size(), 1u) << agent.output();
  EXPECT_GE(beats[0].time - running, 55s);  // one minute after the task started
  EXPECT_EQ(beats[0].header("X-Device-Token"), token);
  EXPECT_EQ(beats[0].header("User-Agent"), "HalvexCybersecurity/1.0.2");
  // ordered_json keeps the keys in the order they were sent, so the key list checks the field
  // order too.
  auto body = nlohmann::ordered_json::parse(beats[0].body);
  std::vector<std::string> keys;
  for (const auto& item : body.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"device_id", "hostname", "platform", "agent_version",
                                      "monitors_active", "uptime_seconds", "blocklist_stats"}));
  EXPECT_EQ(body["device_id"], "dev-e2e");
  EXPECT_EQ(body["monitors_active"][0], "network_scanning");
  EXPECT_GE(body["uptime_seconds"].get<int>(), 59);
  EXPECT_EQ(body["blocklist_stats"].size(), 6u);
  const fs::path log_file = home.path() / ".halvexcybersecurity" / "logs" / "unified_agent.log";
  bool logged = false;
  // The sleep sits in the increment, so it follows every check, including the last one. This gives
  // about ten seconds for the log line that comes after the send.
  for (int i = 0; i < 100 && !logged; ++i, std::this_thread::sleep_for(100ms)) {
    logged = read_file(log_file).find("[DEBUG   ] halvex.heartbeat: Heartbeat sent\n") !=
             std::string::npos;
  }
  EXPECT_TRUE(logged);
  // Feeds never leave the machine.
  EXPECT_EQ(agent.output().find("Could not resolve host"), std::string::npos);

  auto [reported, report] =
      testing_support::run_agent({.home = home.path(), .args = {"--status"}, .env = env});
  EXPECT_EQ(reported, 0);
  // --status runs beside the live agent and must report the token as configured without printing
  // it.
  EXPECT_NE(report.find("  Token:     configured\n"), std::string::npos) << report;
  outputs.push_back(report);

  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait_exit(), 0);
  outputs.push_back(agent.output());

  // The token is in the settings file and on the wire, nowhere else.
  const fs::path env_file = home.path() / ".halvexcybersecurity" / ".env";
  // Proves the token is findable in the settings file, so the searches below could not pass by
  // reading the wrong thing.
  ASSERT_NE(read_file(env_file).find(token), std::string::npos);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_EQ(outputs[i].find(token), std::string::npos) << "output " << i << ":\n" << outputs[i];
  }
  const auto files = files_below(home.path(), env_file);
  // A non-empty list and a seen log file keep the search from passing on no files at all.
  EXPECT_FALSE(files.empty());
  bool saw_log = false;
  for (const auto& file : files) {
    saw_log = saw_log || file.filename() == "unified_agent.log";
    EXPECT_EQ(binary_file(file).find(token), std::string::npos) << file;
  }
  EXPECT_TRUE(saw_log);
}

}  // namespace
