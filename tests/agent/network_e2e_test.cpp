// The agent binary in a dry run, as a new user tries it, with its feeds on a loopback mirror:
// it loads what it can, reports each feed it cannot reach, and flags a live connection to a
// listed address within one scan interval.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "agent/network/feeds.h"
#include "tests/support/agent_process.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Makes an IPv4 TCP socket on `address`: the listen side binds and listens with a backlog of 4,
// the other side connects. Any failed step closes the socket and returns -1. Port 0 on the listen
// side lets the kernel pick the port, which callers read back with getsockname.
int tcp_socket(bool listen_side, const char* address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address, &a.sin_addr);
  int rc = listen_side ? ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)
                       : ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // listen runs only after a successful bind, so rc holds whichever step failed.
  if (rc == 0 && listen_side) rc = ::listen(fd, 4);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(NetworkDryRun, LoadsTheMirrorReportsUnreachableFeedsAndFlagsAListedConnection) {
  testing_support::TempDir home("halvex-e2e-net");
  testing_support::HttpServer mirror;
  // Each mirror body holds one line, so each feed that loads reports 1. greensnow is not scripted
  // and answers 404, as the expected output shows.
  mirror.script("/feodo_ips", {{.body = "127.0.0.7\n"}});
  mirror.script("/spamhaus_drop", {{.body = "203.0.113.0/24 ; SBL1\n"}});
  mirror.script("/hosts_union", {{.body = "0.0.0.0 bad.example\n"}});
  mirror.script("/nrd", {{.body = "new.example\n"}});
  std::string closed;
  {
    testing_support::HttpServer gone;
    closed = gone.url("/sslbl_ips");
  }
  std::string feeds;
  // Each default feed key points at the mirror path of the same name, except sslbl_ips, which
  // points at the closed server.
  for (const auto& feed : agent::network::default_feed_sources().feeds) {
    feeds +=
        feed.key + "=" + (feed.key == "sslbl_ips" ? closed : mirror.url("/" + feed.key)) + "\n";
  }
  feeds += "nrd=" + mirror.url("/nrd") + "\n";
  testing_support::write_file(home / "feeds.env", feeds);

  int listener = tcp_socket(true, "127.0.0.7", 0);
  ASSERT_GE(listener, 0);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len);
  int client = tcp_socket(false, "127.0.0.7", ntohs(bound.sin_port));
  ASSERT_GE(client, 0);

  testing_support::AgentProcess::Options options;
  options.home = home.path();
  options.args = {"--dry-run", "--no-tray"};
  options.env = {{"HALVEX_FEEDS_FILE", (home / "feeds.env").string()},
                 {"HALVEX_SCAN_INTERVAL", "1"}};
  testing_support::AgentProcess agent(options);

  ASSERT_TRUE(agent.wait_for("Network scanning enabled", 60s)) << agent.output();
  ASSERT_TRUE(agent.wait_for("THREAT: Connection to blocklisted IP 127.0.0.7", 60s))
      << agent.output();
  // This phrase closes a dry-run scan cycle, so it shows that the cycle with the threat has
  // finished.
  ASSERT_TRUE(agent.wait_for("findings (not forwarded)", 30s)) << agent.output();
  // Scans run while the feeds load: the stop waits until the load has ended.
  ASSERT_TRUE(agent.wait_for("Press Ctrl+C to stop.", 60s)) << agent.output();
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(), 0);
  ::close(client);
  ::close(listener);

  const std::string out = agent.output();
  // Totals from the one-line bodies: 1 IP from feodo_ips, 1 CIDR from spamhaus_drop, 1 domain from
  // hosts_union, 1 NRD.
  for (const char* line :
       {"Updating threat intel feeds...", "  feodo_ips: 1 entries",
        "  spamhaus_drop: 1 CIDR blocks", "  hosts_union: 1 entries",
        "  greensnow: failed (HTTP 404 Not Found)", "NRD feed: 1 domains (hash-set)",
        "Blocklists total: 1 IPs, 1 CIDRs, 1 domains",
        "Blocklists loaded: 1 IPs, 1 CIDRs, 1 domains, 1 NRDs"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  // A line of its own for the unreachable feed, with the transport failure's text.
  auto refused = out.find("  sslbl_ips: failed (");
  ASSERT_NE(refused, std::string::npos) << out;
  auto refused_end = out.find('\n', refused);
  // The line must carry text inside the parentheses: it is longer than the empty form and ends
  // with ')'.
  EXPECT_GT(refused_end - refused, std::string("  sslbl_ips: failed ()").size());
  EXPECT_EQ(out[refused_end - 1], ')');
  auto dry = out.find("Dry-run: ");
  ASSERT_NE(dry, std::string::npos);
  // Comparing the first 10 characters rules out a finding count that starts with 0.
  EXPECT_NE(out.substr(dry, 10), "Dry-run: 0");
  EXPECT_NE(out.find("findings (not forwarded)", dry), std::string::npos);
  EXPECT_NE(out.find(" monitor(s): network_scanning"), std::string::npos);
  // One unreachable feed must not fail the whole initial load.
  EXPECT_EQ(out.find("Initial feed load failed"), std::string::npos);
  // The feed files of the agent home hold the retained lines.
  EXPECT_EQ(
      testing_support::read_file(home.path() / ".halvexcybersecurity/data/feeds/feodo_ips.txt"),
      "127.0.0.7");
  EXPECT_EQ(mirror.requests("/feodo_ips").at(0).header("User-Agent"), "HalvexCybersecurity/1.0.2");
}

// A feeds file that cannot be read sends nothing to the public hosts: one ERROR names it, and
// the run checks connections against the feed files an earlier run left on disk.
TEST(NetworkDryRun, AnUnreadableFeedsFileRunsOnTheFeedFilesOnDisk) {
  // The feed files are seeded where an earlier run would have left them in the agent home.
  testing_support::TempDir home("halvex-e2e-net");
  const auto feeds = home.path() / ".halvexcybersecurity/data/feeds";
  testing_support::write_file(feeds / "feodo_ips.txt", "127.0.0.8");
  testing_support::write_file(feeds / "hosts_union.txt", "bad.example");

  int listener = tcp_socket(true, "127.0.0.8", 0);
  ASSERT_GE(listener, 0);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len);
  int client = tcp_socket(false, "127.0.0.8", ntohs(bound.sin_port));
  ASSERT_GE(client, 0);

  const std::string missing = (home / "no-such-feeds.env").string();
  testing_support::AgentProcess::Options options;
  options.home = home.path();
  options.args = {"--dry-run", "--no-tray"};
  options.env = {{"HALVEX_FEEDS_FILE", missing}, {"HALVEX_SCAN_INTERVAL", "1"}};
  testing_support::AgentProcess agent(options);
  ASSERT_TRUE(agent.wait_for("Press Ctrl+C to stop.", 60s)) << agent.output();
  ASSERT_TRUE(agent.wait_for("THREAT: Connection to blocklisted IP 127.0.0.8", 60s))
      << agent.output();
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(), 0);
  ::close(client);
  ::close(listener);

  const std::string out = agent.output();
  const std::string error = "Feeds file " + missing +
                            " cannot be read (No such file or directory); no feeds are "
                            "downloaded, using the feed files on disk";
  const auto first = out.find(error);
  ASSERT_NE(first, std::string::npos) << out;
  // Searching again from first + 1 checks that the message appears only once.
  EXPECT_EQ(out.find(error, first + 1), std::string::npos) << "one ERROR";
  // If no newline comes before the match, rfind returns npos and npos + 1 wraps to 0, the start of
  // the output.
  const auto line_start = out.rfind('\n', first) + 1;
  EXPECT_NE(out.substr(line_start, first - line_start).find("ERROR"), std::string::npos) << out;
  for (const char* line : {"  feodo_ips: 1 entries (from its file)",
                           "Blocklists loaded: 1 IPs, 0 CIDRs, 1 domains, 0 NRDs"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  // No "failed (" line and no "Updating" header show that no download was tried.
  EXPECT_EQ(out.find("failed ("), std::string::npos) << out;
  EXPECT_EQ(out.find("Updating threat intel feeds..."), std::string::npos);
  // The seeded file is left exactly as it was written.
  EXPECT_EQ(testing_support::read_file(feeds / "feodo_ips.txt"), "127.0.0.8");
}

}  // namespace
