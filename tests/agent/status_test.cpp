// The status report of the real binary (`--status`), line by line, in a temporary home with the
// cloud service on loopback.
#include "agent/status.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "platform/system_info.h"
#include "tests/support/agent_process.h"
#include "tests/support/http_server.h"
#include "tests/support/offline_env.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::AgentProcess;
using testing_support::write_file;

// Splits the report on newlines with std::getline, so a trailing newline adds no empty element and
// empty output gives an empty vector; each test compares the whole report as this vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class StatusReport : public ::testing::Test {
 protected:
  // The report must print these exact paths in its Config, Logs and Data lines.
  fs::path agent_home() const { return home_.path() / ".halvexcybersecurity"; }

  // Runs `--status`; returns its lines and its PID.
  std::pair<std::vector<std::string>, pid_t> report(std::map<std::string, std::string> env = {}) {
    // emplace never overwrites, so a caller's own HALVEX_API_URL wins over the loopback server;
    // HealthProbeOutcomes uses this to point at a closed port.
    env.emplace("HALVEX_API_URL", server_.url("/"));
    AgentProcess status({.home = home_.path(), .args = {"--status"}, .env = env});
    auto exit = status.wait_exit();
    // EXPECT rather than ASSERT, so the lines still come back for comparison when the exit status
    // is wrong, with the output attached for diagnosis.
    EXPECT_EQ(exit, 0) << status.output();
    return {lines_of(status.output()), status.pid()};
  }

  // The nine opening lines.
  std::vector<std::string> opening(pid_t pid, const std::string& api_url, bool token) const {
    // Indices 0 to 8 of every report; a Running line, when there is one, comes at index 9, which
    // RunningAgent reads directly.
    return {"HalvexCybersecurity Agent v1.0.2",
            "  Platform:  " + platform::os_name() + " " + platform::os_release(),
            "  Hostname:  " + platform::host_name(),
            "  PID:       " + std::to_string(pid),
            "  Config:    " + agent_home().string(),
            "  Logs:      " + (agent_home() / "logs").string(),
            "  Data:      " + (agent_home() / "data").string(),
            "  API:       " + api_url,
            std::string("  Token:     ") + (token ? "configured" : "not set")};
  }

  // Printed only when no token is set, between the Running line and the API line; the binary path
  // is the one compiled into the test.
  std::vector<std::string> hints() const {
    const std::string bin = HALVEX_AGENT_BINARY;
    return {"  Status:    Not activated", "", "  Activate:  " + bin + "   (opens browser)",
            "  Fallback:  " + bin + " --activate CODE"};
  }

  // Concatenates the parts in order; an empty part adds nothing, which is how a case with no
  // Running line is expressed.
  static std::vector<std::string> join(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  }

  testing_support::TempDir home_;
  testing_support::HttpServer server_;
};

TEST_F(StatusReport, FreshInstallation) {
  server_.script("/health", {{.status = 200, .body = "ok"}});
  auto [lines, pid] = report();
  // No Log size line is expected, because no log file exists here.
  EXPECT_EQ(lines, join({opening(pid, server_.url("/"), false),
                         {"  Running:   NO"},
                         hints(),
                         {"  API:       reachable", "  Feeds:     0 cached"}}));
  // It wrote nothing: not even the agent home exists.
  EXPECT_FALSE(fs::exists(agent_home()));
  auto probes = server_.requests("/health");
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].method, "GET");
  EXPECT_EQ(probes[0].target, "/health");
  EXPECT_EQ(probes[0].header("User-Agent"), "HalvexCybersecurity/1.0.2");
}

TEST_F(StatusReport, WithTokenFeedsAndLog) {
  server_.script("/health", {{.status = 200}});
  // A token in the agent home's .env makes Token read configured and drops the activation hints.
  write_file(agent_home() / ".env", "HALVEX_DEVICE_TOKEN=tok-status-93de\n");
  // The expected count of 2 means only the two .txt files count, not the .tmp partial or the file
  // without an extension.
  for (const char* name : {"feodo.txt", "tor_exits.txt", "partial.txt.tmp", "notes"}) {
    write_file(agent_home() / "data" / "feeds" / name, "1.2.3.4\n");
  }
  // Only the current log is measured: 3000 bytes is 2.93 KB, printed as 3 KB, while the
  // 900000-byte rotated .log.1 is ignored.
  write_file(agent_home() / "logs" / "unified_agent.log", std::string(3000, 'x'));
  write_file(agent_home() / "logs" / "unified_agent.log.1", std::string(900000, 'x'));
  auto [lines, pid] = report();
  EXPECT_EQ(lines, join({opening(pid, server_.url("/"), true),
                         {"  Running:   NO", "  API:       reachable", "  Feeds:     2 cached",
                          "  Log size:  3 KB"}}));
  // The probe carries no token.
  ASSERT_EQ(server_.requests("/health").size(), 1u);
  EXPECT_FALSE(server_.requests("/health")[0].header("X-Device-Token"));
}

TEST_F(StatusReport, RunningLineFromThePidFile) {
  // A finished process: a child of ours that has been reaped.
  pid_t gone = ::fork();
  // The child exits at once and is reaped below, so its PID names no running process.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> running;  // the line, or none
  };
  // A number naming no live process, including 0 and -1, gives the stale line; content that does
  // not parse as a number, or an empty file, gives no Running line at all.
  const std::vector<Case> cases = {
      {"finished process", std::to_string(gone), {"  Running:   NO (stale PID file)"}},
      {"zero names no process", "0", {"  Running:   NO (stale PID file)"}},
      {"negative", "-1", {"  Running:   NO (stale PID file)"}},
      {"not a number", "agent", {}},
      {"empty", "", {}},
  };
  server_.script("/health", {{.status = 200}});
  const std::string token_env = "HALVEX_DEVICE_TOKEN";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(agent_home() / "agent.pid", c.content);
    // The token comes from the environment, so the hints are left out and the layout stays fixed.
    auto [lines, pid] = report({{token_env, "t"}});
    EXPECT_EQ(lines, join({opening(pid, server_.url("/"), true),
                           c.running,
                           {"  API:       reachable", "  Feeds:     0 cached"}}));
    // Reporting never rewrites or removes the PID file, stale or not.
    EXPECT_EQ(testing_support::read_file(agent_home() / "agent.pid"), c.content);
  }
}

TEST_F(StatusReport, RunningAgent) {
  testing_support::TempDir feeds;
  server_.script("/health", {{.status = 200}});
  AgentProcess agent(
      {.home = home_.path(),
       .args = {"--dry-run", "--no-tray"},
       .env = {{"HALVEX_API_URL", server_.url("/")},
               {"HALVEX_FEEDS_FILE", testing_support::offline_feeds_file(feeds.path())}}});
  // Waiting for this line means the agent has started before the report is taken.
  ASSERT_TRUE(agent.wait_for("Press Ctrl+C to stop.")) << agent.output();
  auto [lines, pid] = report();
  ASSERT_GE(lines.size(), 11u);
  // Index 9 follows the nine opening lines and must name the agent's PID, not that of the status
  // process.
  EXPECT_EQ(lines[9], "  Running:   YES (PID " + std::to_string(agent.pid()) + ")");
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(), 0);
}

TEST_F(StatusReport, HealthProbeOutcomes) {
  struct Case {
    std::string name;
    std::vector<testing_support::Reply> replies;
    std::string line;
  };
  // Only 200 counts as reachable, other 2xx codes are printed as they are, and 4xx and 5xx are
  // unreachable; the redirect is followed to /healthy, which is scripted before the loop.
  const std::vector<Case> cases = {
      {"200", {{.status = 200}}, "  API:       reachable"},
      {"204", {{.status = 204}}, "  API:       HTTP 204"},
      {"202", {{.status = 202}}, "  API:       HTTP 202"},
      {"404", {{.status = 404}}, "  API:       unreachable"},
      {"500", {{.status = 500}}, "  API:       unreachable"},
      {"redirect followed",
       {testing_support::Reply::redirect("/healthy")},
       "  API:       reachable"},
  };
  server_.script("/healthy", {{.status = 200}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.script("/health", c.replies);
    auto [lines, pid] = report({{"HALVEX_DEVICE_TOKEN", "t"}});
    // Nine opening lines plus Running, API and Feeds; with no log file there is no Log size line,
    // so the API line is at index 10.
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[10], c.line);
  }
  // No server at all.
  int closed;
  {
    // Built and destroyed only to obtain a port on which nothing listens any more.
    testing_support::HttpServer gone;
    closed = gone.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(closed) + "/";
  auto [lines, pid] = report({{"HALVEX_API_URL", url}, {"HALVEX_DEVICE_TOKEN", "t"}});
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[7], "  API:       " + url);
  EXPECT_EQ(lines[10], "  API:       unreachable");
}

// Bytes are divided by 1024 with halves going to the even neighbour: 1536 bytes is 1.5 and gives
// 2, 2560 is 2.5 and gives 2, 3584 is 3.5 and gives 4, and 1535 stays below the half and gives 1.
TEST_F(StatusReport, LogSizeRoundsHalfToEven) {
  struct Case {
    std::uintmax_t bytes;
    std::string line;
  };
  server_.script("/health", {{.status = 200}});
  for (const Case& c : {Case{0, "  Log size:  0 KB"}, Case{512, "  Log size:  0 KB"},
                        Case{1535, "  Log size:  1 KB"}, Case{1536, "  Log size:  2 KB"},
                        Case{2560, "  Log size:  2 KB"}, Case{3584, "  Log size:  4 KB"}}) {
    SCOPED_TRACE(c.bytes);
    write_file(agent_home() / "logs" / "unified_agent.log", std::string(c.bytes, 'l'));
    auto [lines, pid] = report({{"HALVEX_DEVICE_TOKEN", "t"}});
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.line);
    // substr(13) drops the 13-character prefix "  Log size:  ", and stoull reads the digits up to
    // the space; this checks that the library function agrees with what the binary printed.
    EXPECT_EQ(agent::log_size_kb(c.bytes), std::stoull(c.line.substr(13)));
  }
}

}  // namespace
