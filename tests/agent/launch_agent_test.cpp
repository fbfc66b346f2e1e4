// The launchd agent definition shipped for macOS, read with the agent's own property-list reader:
// the job launchd would run, how it restarts it, and where its output goes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/version.h"
#include "common/plist.h"

namespace {

namespace fs = std::filesystem;
using common::plist::Dictionary;

const fs::path kDefinition = fs::path(HALVEX_SOURCE_DIR) / "packaging" / "macos" /
                             (std::string(agent::BUNDLE_ID) + ".plist");

TEST(LaunchAgent, RunsTheAgentAtLoginAndAfterAFailure) {
  const Dictionary job = Dictionary::read_file(kDefinition);
  // launchd finds the job by its label, the file by the same name: the product's bundle id.
  EXPECT_EQ(job.string("Label"), std::string(agent::BUNDLE_ID));
  EXPECT_EQ(job.boolean("RunAtLoad"), true);

  // Quit in the menu bar ends with status 0 and must stay quit; a crash or a failed start is
  // restarted, no more often than launchd's throttle allows.
  const auto keep_alive = job.dictionary("KeepAlive");
  ASSERT_TRUE(keep_alive.has_value()) << "KeepAlive must be a dictionary with SuccessfulExit";
  EXPECT_EQ(keep_alive->boolean("SuccessfulExit"), false);
  EXPECT_GE(job.integer("ThrottleInterval").value_or(10), 10);
  // Time for the clean stop after SIGTERM, the forwarder's final flush of 10 s included.
  EXPECT_GT(job.integer("ExitTimeOut").value_or(20), 10);

  // The menu bar is the point of an agent in the user's session: no --no-tray.
  const auto arguments = job.strings("ProgramArguments");
  ASSERT_TRUE(arguments.has_value());
  ASSERT_EQ(arguments->size(), 1u);
  const fs::path program = arguments->front();
  EXPECT_TRUE(program.is_absolute()) << program;
  EXPECT_EQ(program.filename(), "halvexcybersecurity");
}

TEST(LaunchAgent, WritesItsOutputIntoTheAgentHome) {
  const Dictionary job = Dictionary::read_file(kDefinition);
  // launchd expands neither "~" nor variables: the installer puts the home directory in place of
  // the placeholder, so that both files are absolute paths below the agent's logs directory.
  const std::string logs = "@HOME@/.halvexcybersecurity/logs/";
  for (const char* key : {"StandardOutPath", "StandardErrorPath"}) {
    SCOPED_TRACE(key);
    const auto path = job.string(key);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->rfind(logs, 0), 0u) << *path;
    EXPECT_GT(path->size(), logs.size());
    EXPECT_EQ(path->find('/', logs.size()), std::string::npos) << "directly in logs/";
  }
  EXPECT_NE(job.string("StandardOutPath"), job.string("StandardErrorPath"));
}

}  // namespace
