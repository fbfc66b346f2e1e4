// The network scan cycle with scripts named ip, arp and netstat on a temporary PATH printing the
// output shapes of real systems, blocklists from a feed mirror on loopback, and an injected clock.
#include "agent/network/scanner.h"

#include <gtest/gtest.h>

#include "tests/support/http_server.h"
#include "tests/support/recorded_log.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using agent::network::NetworkFinding;
using agent::network::NetworkScanner;
using testing_support::read_file;
using testing_support::write_file;
namespace fs = std::filesystem;

// Logger name that the scanner's WARNING and INFO lines are matched under in the log_.has checks
// below.
constexpr const char* kLogger = "halvex.network";

// Each test gets its own scratch directory, a bin directory that is the whole PATH, a loopback
// feed mirror, a recorded log and a clock the test moves by hand. A command exists for the scanner
// only once command() writes it.
class ScannerTest : public ::testing::Test {
 protected:
  ScannerTest() {
    fs::create_directories(bin_);
    server_.script("/ips", {{.body = "1.2.3.4\n10.2.3.4\n"}});
    server_.script("/cidrs", {{.body = "6.6.6.0/24\n"}});
  }

  // A command that prints `output` and exits with `status`; "hang" makes it never finish.
  void command(const std::string& name, const std::string& output, int status = 0,
               bool hang = false) {
    // The output is kept in a separate file and sent out by cat, so text with quotes, tabs or CR
    // bytes reaches the scanner unchanged.
    write_file(dir_ / (name + ".out"), output);
    // Each run appends a line to name.calls, so ran() tells whether the command was started at
    // least once since that file was last removed.
    std::string script = "#!/bin/sh\necho run >> '" + (dir_ / (name + ".calls")).string() +
                         "'\n/bin/cat '" + (dir_ / (name + ".out")).string() + "'\n";
    // exec replaces the shell with the sleep, so the script prints its output and then outlives
    // the 2 s command timeout set in make_scanner.
    script += hang ? "exec /bin/sleep 30\n" : "exit " + std::to_string(status) + "\n";
    write_file(bin_ / name, script);
    // Without the execute bit the PATH lookup would skip the script, and the command would count
    // as not installed.
    fs::permissions(bin_ / name, fs::perms::owner_all);
  }
  void remove_command(const std::string& name) { fs::remove(bin_ / name); }
  bool ran(const std::string& name) { return fs::exists(dir_ / (name + ".calls")); }

  // The clock reads now_ through this, so changes the test makes to now_ reach a scanner that is
  // already built. initial_load fetches both feeds from the mirror before the first scan.
  std::unique_ptr<NetworkScanner> make_scanner() {
    NetworkScanner::Options options;
    options.data_dir = dir_ / "data";
    options.feed_dir = dir_ / "data" / "feeds";
    options.sources = agent::network::FeedSources{
        {{"feodo_ips", server_.url("/ips")}, {"spamhaus_drop", server_.url("/cidrs")}},
        server_.url("/nrd")};
    options.clock = [this] { return now_; };
    options.command_timeout = 2s;
    // Socket tables are read from files under the scratch directory, so a scan without netstat
    // sees only what the test wrote there.
    options.proc_root = dir_ / "proc";
    auto scanner = std::make_unique<NetworkScanner>(agent::AgentConfig{}, std::move(options));
    scanner->initial_load();
    return scanner;
  }

  static std::vector<std::string> messages(const std::vector<NetworkFinding>& findings) {
    std::vector<std::string> out;
    for (const auto& f : findings) out.push_back(f.message);
    return out;
  }

  testing_support::TempDir dir_{"halvex-scan"};
  fs::path bin_ = dir_ / "bin";
  testing_support::ScopedEnv path_{"PATH", bin_.string()};
  testing_support::HttpServer server_;
  testing_support::RecordedLog log_;
  // The start time in seconds. The scanner's hourly clean-up counts from the time of its
  // construction, so later checks add to this value.
  double now_ = 100000;
};

TEST_F(ScannerTest, NeighbourTableGivesOneFindingPerNewDevice) {
  command("ip",
          "192.0.2.10 dev eth0 lladdr AA:BB:CC:00:00:10 REACHABLE\n"
          "192.0.2.11 dev eth0 lladdr aa:bb:cc:00:00:11 STALE\n"
          "192.0.2.12 dev eth0  FAILED\n"
          "192.0.2.13 dev eth0 INCOMPLETE\n"
          "192.0.2.14 lladdr aa:bb:cc:00:00:14 PERMANENT\n"
          "192.0.2.15 dev eth0 proxy lladdr\n"
          "fe80::10 dev eth0 lladdr aa:bb:cc:00:00:10 router REACHABLE\r\n"
          "garbage\n");
  // arp would report another device, but ip already gave entries, so arp is never started.
  command("arp", "? (192.0.2.99) at aa:bb:cc:00:00:99 [ether] on eth0\n");
  auto scanner = make_scanner();

  auto findings = scanner->scan();
  EXPECT_EQ(messages(findings),
            (std::vector<std::string>{"New device on network: aa:bb:cc:00:00:10 (192.0.2.10)",
                                      "New device on network: aa:bb:cc:00:00:11 (192.0.2.11)"}));
  ASSERT_FALSE(findings.empty());
  EXPECT_EQ(to_json(findings[0]).dump(),
            R"j({"type_name":"New Device Discovered","severity_id":2,)j"
            R"j("message":"New device on network: aa:bb:cc:00:00:10 (192.0.2.10)",)j"
            R"j("category":"network_activity","observables":[{"name":"mac",)j"
            R"j("value":"aa:bb:cc:00:00:10"},{"name":"ip","value":"192.0.2.10"}]})j");
  EXPECT_FALSE(ran("arp"));
  EXPECT_TRUE(scanner->scan().empty());  // known now
  auto stats = scanner->blocklist_stats();
  // Two devices are known and two findings have been sent. The feed counts match the constructor's
  // scripts.
  EXPECT_EQ(stats.device_count, 2u);
  EXPECT_EQ(stats.findings_sent, 2u);
  EXPECT_EQ(stats.ip_count, 2u);
  EXPECT_EQ(stats.cidr_count, 1u);
}

TEST_F(ScannerTest, ArpIsAskedOnlyWhenIpGivesNothing) {
  const std::string arp_output =
      "? (192.168.1.1) at AA:BB:cc:dd:ee:ff [ether] on eth0\n"
      "host.lan (10.0.0.2) at <incomplete> on eth0\n"
      "gw (10.0.0.3) at 0:1:2:3:4:5 on en0 ifscope [ethernet]\n"
      "(10.0.0.4) at 11:22:33:44:55:66\n"
      "name (10.0.0.300) AT de:ad:be:ef:00:01\n";
  const std::vector<std::string> from_arp = {
      "New device on network: aa:bb:cc:dd:ee:ff (192.168.1.1)",
      "New device on network: 0:1:2:3:4:5 (10.0.0.3)",
      "New device on network: de:ad:be:ef:00:01 (10.0.0.300)"};
  struct Case {
    const char* name;
    bool ip_installed;
    std::string ip_output;
    int ip_status;
    bool ip_hangs;
    bool arp_installed;
    std::vector<std::string> expected;
  };
  // ip counts as giving nothing when it fails, even with a valid line, prints only blanks, is
  // missing or times out. A listing of only unresolved neighbours still counts as an answer: arp
  // is not asked and no device is found.
  for (const Case& c : std::vector<Case>{
           {"ip fails", true, "192.0.2.1 dev eth0 lladdr 02:00:00:00:00:01 REACHABLE\n", 1, false,
            true, from_arp},
           {"ip prints only blanks", true, "  \n\n", 0, false, true, from_arp},
           {"ip is not installed", false, "", 0, false, true, from_arp},
           {"ip times out", true, "", 0, true, true, from_arp},
           {"ip lists only unresolved neighbours", true,
            "192.0.2.12 dev eth0  FAILED\n192.0.2.13 dev eth0 INCOMPLETE\n", 0, false, true, {}},
           {"neither is installed", false, "", 0, false, false, {}},
       }) {
    SCOPED_TRACE(c.name);
    // Lets ran("arp") reflect only this case's scan.
    fs::remove(dir_ / "arp.calls");
    if (c.ip_installed) {
      command("ip", c.ip_output, c.ip_status, c.ip_hangs);
    } else {
      remove_command("ip");
    }
    if (c.arp_installed) {
      command("arp", arp_output);
    } else {
      remove_command("arp");
    }
    auto scanner = make_scanner();
    EXPECT_EQ(messages(scanner->scan()), c.expected);
    EXPECT_EQ(ran("arp"), c.arp_installed && !c.expected.empty());
  }
  // Missing commands and ip failures are not logged as ARP scan errors.
  EXPECT_EQ(log_.count_containing("ARP scan error"), 0u);
}

TEST_F(ScannerTest, ConnectionChecksFollowEveryOutputShape) {
  command("netstat",
          "Active Internet connections (servers and established)\n"
          "Proto Recv-Q Send-Q Local Address           Foreign Address         State\n"
          "tcp        0      0 0.0.0.0:22              0.0.0.0:*               LISTEN\n"
          "tcp        0      0 10.0.0.5:40000          1.2.3.4:5555            ESTABLISHED\n"
          "tcp        0      0 10.0.0.5:40001          1.2.3.4:443             ESTABLISHED\n"
          "tcp        0      0 10.0.0.5:40002          9.9.9.9:6667            ESTABLISHED\n"
          "tcp        0      0 10.0.0.5:40003          8.8.8.8:6667            ESTABLISHED\n"
          "tcp        0      0 10.0.0.5:40004          6.6.6.20:80             ESTABLISHED\n"
          "tcp6       0      0 ::1:40005               2001:db8::5.4444        ESTABLISHED\n"
          "tcp6       0      0 ::1:40006               ::ffff:1.2.3.4:80       ESTABLISHED\n"
          "tcp4       0      0  10.0.0.5.50000         7.7.7.7.31337          ESTABLISHED\n"
          "tcp        0      0 10.0.0.5:40007          5.5.5.5:*               ESTABLISHED\n"
          "tcp 10.0.0.5:40008 1.2.3.4:4444 ESTABLISHED\n"
          "udp        0      0 10.0.0.5:5353           1.2.3.4:9999            ESTABLISHED\n");
  auto scanner = make_scanner();
  const std::vector<std::string> expected = {
      "Active connection to known-bad IP: 1.2.3.4",
      "Connection to suspicious port: 1.2.3.4:5555",
      "Connection to suspicious port: 9.9.9.9:6667",
      "Connection to suspicious port: 8.8.8.8:6667",
      "Active connection to known-bad IP: 6.6.6.20",
      "Connection to suspicious port: 7.7.7.7.31337",
      "Connection to suspicious port: 1.2.3.4:9999",
  };
  auto findings = scanner->scan();
  EXPECT_EQ(messages(findings), expected);
  ASSERT_EQ(findings.size(), expected.size());
  EXPECT_EQ(to_json(findings[0]).dump(),
            R"j({"type_name":"Connection to Blocklisted IP","severity_id":4,)j"
            R"j("message":"Active connection to known-bad IP: 1.2.3.4",)j"
            R"j("category":"security_finding","observables":[{"name":"dest_ip","type_id":2,)j"
            R"j("value":"1.2.3.4"}]})j");
  EXPECT_EQ(to_json(findings[1]).dump(),
            R"j({"type_name":"Suspicious Port Connection","severity_id":4,)j"
            R"j("message":"Connection to suspicious port: 1.2.3.4:5555",)j"
            R"j("category":"network_activity","observables":[{"name":"dest","type_id":2,)j"
            R"j("value":"1.2.3.4:5555"}]})j");
  // The THREAT warning follows the findings: once per blocklisted address, not once per line.
  EXPECT_TRUE(log_.has(kLogger, "WARNING", "THREAT: Connection to blocklisted IP 1.2.3.4"));
  EXPECT_TRUE(log_.has(kLogger, "WARNING", "Suspicious port: 7.7.7.7.31337"));
  EXPECT_EQ(log_.count_containing("THREAT: Connection to blocklisted IP 1.2.3.4"), 1u);

  // The hour starts with the scanner: each connection still open is reported once until the
  // clean-up more than an hour later, and again in the cycle after it.
  now_ += 60;
  EXPECT_TRUE(scanner->scan().empty());
  now_ += 3540;  // exactly an hour after construction: not yet
  EXPECT_TRUE(scanner->scan().empty());
  now_ += 1;  // more than an hour: this cycle cleans up at its end
  EXPECT_TRUE(scanner->scan().empty());
  now_ += 60;
  EXPECT_EQ(messages(scanner->scan()), expected);
  now_ += 60;
  EXPECT_TRUE(scanner->scan().empty());
  EXPECT_EQ(scanner->blocklist_stats().findings_sent, 2 * expected.size());

  // A netstat that never finishes yields nothing and no log line.
  command("netstat", "tcp 0 0 10.0.0.5:1 1.2.3.4:80 ESTABLISHED\n", 0, true);
  now_ += 3601;
  EXPECT_TRUE(scanner->scan().empty());
  EXPECT_EQ(log_.count_containing("Connection check error"), 0u);
}

TEST_F(ScannerTest, MappedAddressesAreLookedUpAsTheIPv4TheyCarry) {
  // Each mapped line comes before the plain IPv4 line for the same host, and only the mapped text
  // appears in the findings. Upper-case long-form mapped addresses and the dotted-port form are
  // both read.
  command("netstat",
          "tcp6       0      0 ::1:40010               ::ffff:10.2.3.4:443     ESTABLISHED\n"
          "tcp        0      0 10.0.0.5:40011          10.2.3.4:80             ESTABLISHED\n"
          "tcp6       0      0 ::1:40012               ::ffff:6.6.6.7:4444     ESTABLISHED\n"
          "tcp        0      0 10.0.0.5:40013          6.6.6.7:4444            ESTABLISHED\n"
          "tcp6       0      0 ::1:40014               0:0:0:0:0:FFFF:1.2.3.4:80 ESTABLISHED\n"
          "tcp6       0      0  ::1.50000              ::ffff:9.9.9.9.6667    ESTABLISHED\n"
          "tcp6       0      0 ::1:40015               ::ffff:0:1.2.3.4:80     ESTABLISHED\n"
          "tcp6       0      0 ::1:40016               ::1.2.3.4:80            ESTABLISHED\n"
          "tcp6       0      0 ::1:40017               ::ffff:6.6.6.300:80     ESTABLISHED\n");
  auto scanner = make_scanner();
  auto findings = scanner->scan();
  // Shown as netstat printed them; the IPv4 forms of the same hosts and endpoints are the same
  // connections; translated, compatible and malformed addresses are no IPv4 address.
  EXPECT_EQ(messages(findings), (std::vector<std::string>{
                                    "Active connection to known-bad IP: ::ffff:10.2.3.4",
                                    "Active connection to known-bad IP: ::ffff:6.6.6.7",
                                    "Connection to suspicious port: ::ffff:6.6.6.7:4444",
                                    "Active connection to known-bad IP: 0:0:0:0:0:FFFF:1.2.3.4",
                                    "Connection to suspicious port: ::ffff:9.9.9.9.6667",
                                }));
  ASSERT_FALSE(findings.empty());
  EXPECT_EQ(to_json(findings[0]).dump(),
            R"j({"type_name":"Connection to Blocklisted IP","severity_id":4,)j"
            R"j("message":"Active connection to known-bad IP: ::ffff:10.2.3.4",)j"
            R"j("category":"security_finding","observables":[{"name":"dest_ip","type_id":2,)j"
            R"j("value":"::ffff:10.2.3.4"}]})j");
  EXPECT_TRUE(log_.has(kLogger, "WARNING", "THREAT: Connection to blocklisted IP ::ffff:10.2.3.4"));
  EXPECT_TRUE(log_.has(kLogger, "WARNING", "Suspicious port: ::ffff:6.6.6.7:4444"));
}

TEST_F(ScannerTest, DevicesUnseenForADayAreEvictedAtTheHourlyCleanUp) {
  // Trace: both devices are seen at 100000 and again at 150000. Afterwards ip lists only .2. At
  // 236400 the age of .1 is exactly 86400, so it is kept. At 240001 its age is 90001, so it is
  // evicted.
  command("ip",
          "192.0.2.1 dev eth0 lladdr 02:00:00:00:00:01 REACHABLE\n"
          "192.0.2.2 dev eth0 lladdr 02:00:00:00:00:02 REACHABLE\n");
  auto scanner = make_scanner();
  EXPECT_EQ(scanner->scan().size(), 2u);
  now_ += 50000;
  EXPECT_TRUE(scanner->scan().empty());  // both seen again
  command("ip", "192.0.2.2 dev eth0 lladdr 02:00:00:00:00:02 REACHABLE\n");
  now_ += 86400;  // exactly a day after the last sighting: kept
  EXPECT_TRUE(scanner->scan().empty());
  EXPECT_EQ(scanner->blocklist_stats().device_count, 2u);
  now_ += 3601;  // the next clean-up: more than a day
  EXPECT_TRUE(scanner->scan().empty());
  EXPECT_TRUE(log_.has(kLogger, "INFO", "Evicted 1 stale devices from cache"));
  EXPECT_EQ(scanner->blocklist_stats().device_count, 1u);

  // Once evicted, a MAC seen again at a new address counts as a new device.
  command("ip", "192.0.2.7 dev eth0 lladdr 02:00:00:00:00:01 REACHABLE\n");
  EXPECT_EQ(messages(scanner->scan()),
            std::vector<std::string>{"New device on network: 02:00:00:00:00:01 (192.0.2.7)"});
}

TEST_F(ScannerTest, WithoutNetstatTheSocketTableIsRead) {
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";
  write_file(dir_ / "proc/net/tcp",
             header +
                 "   0: 0500000A:9C40 0403020A:15B3 01 00000000:00000000 00:00000000 0 1000\n"
                 "   1: 0100007F:0016 00000000:0000 0A 00000000:00000000 00:00000000 0 0\n"
                 "   2: 0500000A:9C41 0403020A:01BB 06 00000000:00000000 00:00000000 0 1000\n");
  write_file(dir_ / "proc/net/tcp6",
             header +
                 "   0: 00000000000000000000000001000000:9C42 "
                 "0000000000000000FFFF00000403020A:115C 01 00000000:00000000 0 0\n"
                 "   1: garbage\n");
  write_file(dir_ / "proc/net/udp",
             header + "   0: 0500000A:14E9 0403020A:270F 01 00000000:00000000 00:00000000 0\n");
  auto scanner = make_scanner();
  EXPECT_EQ(messages(scanner->scan()),
            (std::vector<std::string>{"Active connection to known-bad IP: 10.2.3.4",
                                      "Connection to suspicious port: 10.2.3.4:5555",
                                      "Connection to suspicious port: ::ffff:10.2.3.4:4444",
                                      "Connection to suspicious port: 10.2.3.4:9999"}));
  // At 103601 the held keys are still there, so nothing is reported. The clean-up at the end of
  // that cycle lets the next scan report all four again.
  now_ += 3601;
  EXPECT_TRUE(scanner->scan().empty());  // reported within the hour; cleaned up at its end
  now_ += 60;
  EXPECT_EQ(scanner->scan().size(), 4u);
  // The missing netstat is logged once over three scans, not once per scan.
  EXPECT_EQ(log_.count_containing("netstat is not installed"), 1u);
  EXPECT_TRUE(log_.has(kLogger, "INFO",
                       "netstat is not installed; checking connections from the system socket "
                       "table"));
}

}  // namespace
