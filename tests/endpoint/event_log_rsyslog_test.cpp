// A real log shipper on the event log: rsyslogd, started by the test with the configuration the
// README gives (imfile on the event log, omfile to a second file), follows the file across one
// rotation and hands on every event once, in order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "endpoint/event_log.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace ocsf = endpoint::ocsf;
using namespace std::chrono_literals;

constexpr const char* kConfigStart = "# /etc/rsyslog.d/60-halvex-events.conf";
constexpr const char* kReadmeEventLog =
    "/home/alice/.halvexcybersecurity/endpoint/logs/events.ndjson";
constexpr const char* kReadmeOutput = "/var/log/halvex-events.ndjson";

std::optional<fs::path> rsyslogd() {
  for (const char* candidate :
       {"/usr/sbin/rsyslogd", "/sbin/rsyslogd", "/usr/local/sbin/rsyslogd"}) {
    if (::access(candidate, X_OK) == 0) return fs::path(candidate);
  }
  return std::nullopt;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The rsyslog configuration block of the README, as a user would copy it.
std::string readme_config() {
  const std::string readme = testing_support::read_file(fs::path(HALVEX_SOURCE_DIR) / "README.md");
  const auto start = readme.find(kConfigStart);
  if (start == std::string::npos) return {};
  const auto end = readme.find("```", start);
  return readme.substr(start, end - start);
}

std::size_t line_count(const fs::path& path) {
  const std::string text = testing_support::read_file(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

bool wait_for_lines(const fs::path& path, std::size_t n, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (line_count(path) < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::vector<ocsf::SecurityEvent> events(int first, int count) {
  std::vector<ocsf::SecurityEvent> out;
  for (int n = first; n < first + count; ++n) {
    ocsf::SecurityEvent e(ocsf::CategoryUID::NETWORK_ACTIVITY, ocsf::SeverityID::LOW,
                          "New Device Discovered");
    e.message = "New device on network: 02:00:00:00:" + std::to_string(n);
    out.push_back(std::move(e));
  }
  return out;
}

TEST(EventLogRsyslog, ReadsEveryEventOnceAcrossARotation) {
  const auto program = rsyslogd();
  if (!program) GTEST_SKIP() << "rsyslogd is not installed (Debian package rsyslog)";
  std::string config = readme_config();
  ASSERT_NE(config.find("imfile"), std::string::npos) << "the README's rsyslog block";

  testing_support::TempDir dir("halvex-rsyslog");
  const fs::path event_log = dir / "logs" / "events.ndjson";
  const fs::path output = dir / "shipped.ndjson";
  fs::create_directories(dir / "work");
  replace_all(config, kReadmeEventLog, event_log.string());
  replace_all(config, kReadmeOutput, output.string());
  // The test's own rsyslogd: its state under the test's directory, no system configuration.
  config = "global(workDirectory=\"" + (dir / "work").string() + "\")\n" + config;
  testing_support::write_file(dir / "rsyslog.conf", config);

  // 64 KiB instead of 10 MiB, so that a rotation takes a few hundred events.
  endpoint::EventLog log(event_log, "host-r", {.max_bytes = 65536, .backup_count = 5});
  log.append(events(0, 40));
  const std::size_t before = line_count(event_log);
  ASSERT_EQ(before, 40u);
  ASSERT_LT(fs::file_size(event_log), 65536u);

  auto shipper = testing_support::ChildProcess::exec(
      *program, {"rsyslogd", "-n", "-f", (dir / "rsyslog.conf").string(), "-i",
                 (dir / "rsyslogd.pid").string()});
  // The file is read from its start once rsyslogd watches it.
  ASSERT_TRUE(wait_for_lines(output, 40, 60s)) << line_count(output) << " lines shipped";

  // The next flush crosses the limit: the file rotates in the middle of it.
  log.append(events(40, 120));
  ASSERT_TRUE(fs::exists(event_log.string() + ".1"));
  ASSERT_FALSE(fs::exists(event_log.string() + ".2")) << "exactly one rotation";
  ASSERT_TRUE(wait_for_lines(output, 160, 60s)) << line_count(output) << " lines shipped";
  // Nothing arrives twice, however long rsyslogd goes on.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(testing_support::read_file(output),
            testing_support::read_file(event_log.string() + ".1") +
                testing_support::read_file(event_log));
}

}  // namespace
