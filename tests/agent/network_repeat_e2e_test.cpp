// The agent binary in a dry run with its feeds on a loopback mirror and no netstat on its PATH,
// so the connections come from the system socket table: a connection held open is reported once,
// not again by the next scan cycles, and a dual-stack program's connection to a listed IPv4
// address is reported with the address as the table shows it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "agent/network/feeds.h"
#include "tests/support/agent_process.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

int listen_on(const char* address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Through an IPv6 socket to the IPv4-mapped address when `mapped`, else plain IPv4.
int connect_to(const char* ipv4, std::uint16_t port, bool mapped) {
  int fd = ::socket(mapped ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  if (mapped) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, ("::ffff:" + std::string(ipv4)).c_str(), &a.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ipv4, &a.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

TEST(NetworkDryRun, HeldConnectionsAreReportedOnceAndMappedAddressesAreLookedUp) {
  testing_support::TempDir home("halvex-e2e-net-repeat");
  testing_support::TempDir empty_bin("halvex-e2e-no-netstat");
  testing_support::HttpServer mirror;
  mirror.script("/feodo_ips", {{.body = "127.0.12.17\n127.0.12.18\n"}});
  std::string feeds;
  for (const auto& feed : agent::network::default_feed_sources().feeds) {
    feeds += feed.key + "=" + mirror.url("/" + feed.key) + "\n";
  }
  feeds += "nrd=" + mirror.url("/nrd") + "\n";
  testing_support::write_file(home / "feeds.env", feeds);

  Fd first_server(listen_on("127.0.12.17"));
  Fd second_server(listen_on("127.0.12.18"));
  ASSERT_GE(first_server.fd, 0);
  ASSERT_GE(second_server.fd, 0);
  Fd first(connect_to("127.0.12.17", port_of(first_server.fd), false));
  ASSERT_GE(first.fd, 0);

  testing_support::AgentProcess::Options options;
  options.home = home.path();
  options.args = {"--dry-run", "--no-tray"};
  options.env = {{"HALVEX_FEEDS_FILE", (home / "feeds.env").string()},
                 {"HALVEX_SCAN_INTERVAL", "1"},
                 {"PATH", empty_bin.path().string()}};
  testing_support::AgentProcess agent(options);
  const std::string held = "THREAT: Connection to blocklisted IP 127.0.12.17";
  ASSERT_TRUE(agent.wait_for(held, 60s)) << agent.output();

  // A later connection, dual-stack where the system has IPv6: found by a later cycle, whose end
  // shows that cycles after the first have run.
  Fd second(connect_to("127.0.12.18", port_of(second_server.fd), true));
  const bool mapped = second.fd >= 0;
  if (!mapped) second.fd = connect_to("127.0.12.18", port_of(second_server.fd), false);
  ASSERT_GE(second.fd, 0);
  const std::string later = std::string("THREAT: Connection to blocklisted IP ") +
                            (mapped ? "::ffff:127.0.12.18" : "127.0.12.18");
  ASSERT_TRUE(agent.wait_for(later, 60s)) << agent.output();
  bool cycle_ended = false;
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       !cycle_ended && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(100ms)) {
    const std::string out = agent.output();
    cycle_ended = out.find("findings (not forwarded)", out.find(later)) != std::string::npos;
  }
  EXPECT_TRUE(cycle_ended) << agent.output();
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(), 0);

  // Each console line is counted in one of the two forms the console shows it in.
  const std::string out = agent.output();
  EXPECT_EQ(occurrences(out, "] halvex.network: " + held), 1u) << out;
  EXPECT_EQ(occurrences(out, "] halvex.network: " + later), 1u) << out;
  EXPECT_NE(out.find("netstat is not installed"), std::string::npos);
  if (!mapped) GTEST_SKIP() << "no IPv6 on this system: the second connection was plain IPv4";
}

}  // namespace
