// The threat-intelligence feeds against a feed mirror on loopback, configured the way an
// air-gapped installation configures it: through HALVEX_FEEDS_FILE.
#include "agent/network/feeds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

#include "tests/support/http_server.h"
#include "tests/support/recorded_log.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using agent::network::BlocklistCounts;
using agent::network::default_feed_sources;
using agent::network::FEED_SIZE_CAP;
using agent::network::feed_sources_from_environment;
using agent::network::NRD_SIZE_CAP;
using agent::network::ThreatFeeds;
using testing_support::HttpServer;
using testing_support::Reply;
namespace fs = std::filesystem;

constexpr const char* kLogger = "halvex.network";

// Fixture for the feed tests. Each test gets its own temporary directory, a loopback HttpServer as
// the feed mirror and a RecordedLog. The order matters: feed_sources_from_environment reads
// HALVEX_FEEDS_FILE when make_feeds runs, so the feeds file must be written, and the environment
// variable set, before the ThreatFeeds object is built.
class FeedsTest : public ::testing::Test {
 protected:
  // Every feed and the NRD list at "/<key>" of the mirror, unless `urls` names another place.
  void write_feeds_file(const std::map<std::string, std::string>& urls = {}) {
    // The file opens with a comment line, so every test's feeds file also has the parser skip one.
    std::string text = "# feed mirror\n";
    auto sources = default_feed_sources();
    for (const auto& feed : sources.feeds) {
      // A key named in `urls` takes that URL. Every other key takes the mirror path of its own
      // name: for example, feodo_ips becomes server_.url("/feodo_ips").
      auto it = urls.find(feed.key);
      text += feed.key + "=" + (it != urls.end() ? it->second : server_.url("/" + feed.key)) + "\n";
    }
    // The NRD list is not one of sources.feeds, so it gets its own "nrd=" line, with the same
    // override rule.
    auto nrd = urls.find("nrd");
    text += "nrd=" + (nrd != urls.end() ? nrd->second : server_.url("/nrd")) + "\n";
    testing_support::write_file(dir_ / "feeds.env", text);
    // Holding the ScopedEnv in the optional keeps HALVEX_FEEDS_FILE set for the rest of the test.
    // make_feeds checks this optional so that it writes the default file only when no test has
    // written one.
    feeds_file_.emplace("HALVEX_FEEDS_FILE", (dir_ / "feeds.env").string());
  }

  // Each `name` is a separate feed directory under dir_, so two ThreatFeeds objects in one test
  // never share or see each other's feed files.
  std::unique_ptr<ThreatFeeds> make_feeds(const std::string& name = "feeds",
                                          ThreatFeeds::Clock clock = {}) {
    if (!feeds_file_) write_feeds_file();
    auto feeds = std::make_unique<ThreatFeeds>(
        feed_sources_from_environment(common::logging::get_logger(kLogger)), dir_ / name,
        std::move(clock));
    // Both timeouts are set to 5 s so that a test stays short; tests that need other values set
    // them again after this call.
    feeds->set_timeouts(5s, 5s);
    return feeds;
  }

  // Reads the text that the feeds keep on disk for one feed, at <dir_>/<name>/<key>.txt.
  std::string feed_file(const std::string& key, const std::string& name = "feeds") {
    return testing_support::read_file(dir_ / name / (key + ".txt"));
  }

  // The log lines of one feed ("  <key>: ...").
  std::vector<std::string> feed_lines(const std::string& key) {
    std::vector<std::string> out;
    for (const auto& m : log_.messages(kLogger)) {
      // rfind with position 0 is a starts-with test. The two-space indent marks a per-feed line,
      // such as "  feodo_ips: 3 entries", and keeps out totals like "Blocklists total: ...".
      if (m.rfind("  " + key + ":", 0) == 0) out.push_back(m);
    }
    return out;
  }

  testing_support::TempDir dir_{"halvex-feeds"};
  HttpServer server_;
  testing_support::RecordedLog log_;
  std::optional<testing_support::ScopedEnv> feeds_file_;
};

// Builds a string from an explicit length so that embedded NUL bytes survive. A plain const char*
// constructor would stop at the first NUL.
std::string bytes(const char* data, std::size_t size) { return std::string(data, size); }

// One row per feed download. Each row gives the body served, the single per-feed log line, the
// text left on disk, the counts, and the lookups that must hit and must miss.
struct FeedRow {
  const char* name;
  const char* key;
  std::string body;
  std::string log_line;
  std::string file;
  BlocklistCounts counts;  // ip, cidr, domain (nrd unused)
  std::vector<std::string> listed;
  std::vector<std::string> not_listed;
};

TEST_F(FeedsTest, EachKindOfFeedLoadsItsLinesByItsRules) {
  // A single 10 MiB line, used to check that one overlong line is kept as one line and is not
  // split.
  const std::string big(10 * 1024 * 1024, 'x');
  const std::vector<FeedRow> rows = {
      {"addresses with comments, tabs and skipped lines",
       "feodo_ips",
       "1.2.3.4\n5.6.7.8 # seen 2024\n9.9.9.9\t17\n# header\n; note\n\n   \n",
       "  feodo_ips: 3 entries",
       "1.2.3.4\n5.6.7.8 # seen 2024\n9.9.9.9\t17",
       {3, 0, 0},
       {"1.2.3.4", "5.6.7.8", "9.9.9.9"},
       {"1.2.3.5", "9.9.9.9\t17"}},
      {"a comment marker after white space is kept and rejected",
       "sslbl_ips",
       "  # word\n",
       "  sslbl_ips: 1 entries",
       "# word",
       {0, 0, 0},
       {},
       {"# word"}},
      {"the address shape, not the address range",
       "ipsum_level3",
       "999.1.1.1\n01.2.3.4\n1.2.3.0/24\n1.2.3.4:80\n2001:db8::1\n1.2.3\n1234.1.1.1\n",
       "  ipsum_level3: 7 entries",
       "999.1.1.1\n01.2.3.4\n1.2.3.0/24\n1.2.3.4:80\n2001:db8::1\n1.2.3\n1234.1.1.1",
       {2, 0, 0},
       {"999.1.1.1", "01.2.3.4"},
       {"1.2.3.4", "1.2.3.0", "2001:db8::1", "1.2.3.4:80"}},
      {"CR-only and CR LF line ends",
       "greensnow",
       "1.1.1.1\r2.2.2.2\r\n3.3.3.3",
       "  greensnow: 3 entries",
       "1.1.1.1\n2.2.2.2\n3.3.3.3",
       {3, 0, 0},
       {"1.1.1.1", "2.2.2.2", "3.3.3.3"},
       {}},
      {"Unicode white space is trimmed",
       "tor_exits",
       "\xc2\xa0"
       "4.4.4.4\xe3\x80\x80\n",
       "  tor_exits: 1 entries",
       "4.4.4.4",
       {1, 0, 0},
       {"4.4.4.4"},
       {}},
      {"binary garbage and NUL bytes",
       "cinsscore",
       bytes("\xff\xfe"
             "1.2.3.4\n4.3.2.1\0\n\0\n5.5.5.5\n\x80",
             30),
       "  cinsscore: 5 entries",
       bytes("\xef\xbf\xbd\xef\xbf\xbd"
             "1.2.3.4\n4.3.2.1\0\n\0\n5.5.5.5\n\xef\xbf\xbd",
             36),
       {1, 0, 0},
       {"5.5.5.5"},
       {"1.2.3.4", "4.3.2.1"}},
      {"a single line of 10 MiB",
       "blocklist_de",
       "8.8.8.8" + big,
       "  blocklist_de: 1 entries",
       "8.8.8.8" + big,
       {0, 0, 0},
       {},
       {"8.8.8.8"}},
      {"a block with a reference, and a bare address",
       "spamhaus_drop",
       "; Spamhaus DROP\n1.2.3.4/24 ; SBL123\n1.2.9.9\n",
       "  spamhaus_drop: 1 CIDR blocks",
       "1.2.3.4/24 ; SBL123\n1.2.9.9",
       {0, 2, 0},
       {"1.2.3.200", "1.2.9.9"},
       {"1.2.4.1", "1.2.9.8"}},
      {"a header of column names, then start addresses before a tab",
       "dshield_block",
       "Start\tEnd\tNetblock\tAttacks\n10.0.0.0\t10.0.0.255\t24\t99\n",
       "  dshield_block: 0 CIDR blocks",
       "Start\tEnd\tNetblock\tAttacks\n10.0.0.0\t10.0.0.255\t24\t99",
       {0, 1, 0},
       {"10.0.0.0"},
       {"10.0.0.1"}},
      {"host bits, IPv6, netmasks and host masks",
       "et_block_ips",
       "10.1.2.3/8\n2001:db8::/32\n192.0.2.0/255.255.255.0\n198.51.100.0/0.0.0.255\n",
       "  et_block_ips: 4 CIDR blocks",
       "10.1.2.3/8\n2001:db8::/32\n192.0.2.0/255.255.255.0\n198.51.100.0/0.0.0.255",
       {0, 4, 0},
       {"10.200.0.1", "2001:db8:ffff::1", "192.0.2.9", "198.51.100.77"},
       {"11.0.0.1", "::ffff:10.1.1.1", "2001:db9::1", "198.51.101.1"}},
      {"texts that are no networks still count by their slash",
       "spamhaus_drop",
       "not a network/24\n1.2.3.4/33\n1.2.3.256/24\n01.2.3.0/24\n10.0.0.0/8/8\n",
       "  spamhaus_drop: 5 CIDR blocks",
       "not a network/24\n1.2.3.4/33\n1.2.3.256/24\n01.2.3.0/24\n10.0.0.0/8/8",
       {0, 0, 0},
       {},
       {"1.2.3.4", "10.0.0.1"}},
      {"hosts-file lines",
       "hosts_union",
       "0.0.0.0 localhost\n0.0.0.0 bad.example\n127.0.0.1 evil.example # c\n0.0.0.0\n"
       "0.0.0.0\tx.example\n127.0.0.1  two-spaces.example\nplain.example\n",
       "  hosts_union: 7 entries",
       "0.0.0.0 localhost\n0.0.0.0 bad.example\n127.0.0.1 evil.example # c\n0.0.0.0\n"
       "0.0.0.0\tx.example\n127.0.0.1  two-spaces.example\nplain.example",
       {0, 0, 6},
       {"bad.example", "evil.example", "0.0.0.0", "0.0.0.0\tx.example", "two-spaces.example",
        "plain.example"},
       {"localhost", "x.example", "#"}},
      {"entries keep their case and a kept comment marker",
       "tif_threat",
       "  #comment word\nCase.Example\n",
       "  tif_threat: 2 entries",
       "#comment word\nCase.Example",
       {0, 0, 2},
       {"#comment word", "Case.Example"},
       {"case.example"}},
      {"hashes and URLs are entries like names",
       "malwarebazaar_hashes",
       "44d88612fea8a8f36de82e1278abb02f\nhttp://bad.example/x.exe\n",
       "  malwarebazaar_hashes: 2 entries",
       "44d88612fea8a8f36de82e1278abb02f\nhttp://bad.example/x.exe",
       {0, 0, 2},
       {"44d88612fea8a8f36de82e1278abb02f", "http://bad.example/x.exe"},
       {}},
      {"NUL bytes and invalid UTF-8 in domain lines",
       "urlhaus_domains",
       bytes("a\0b.example\r\xc3\x28"
             "bad\n",
             18),
       "  urlhaus_domains: 2 entries",
       bytes("a\0b.example\n\xef\xbf\xbd(bad", 19),
       {0, 0, 2},
       {bytes("a\0b.example", 11), "\xef\xbf\xbd(bad"},
       {"a"}},
      {"a single domain line of 10 MiB",
       "coinminer_domains",
       big + "\n",
       "  coinminer_domains: 1 entries",
       big,
       {0, 0, 1},
       {big},
       {"x"}},
  };
  // A single feeds file serves every row, since each key already points at its own mirror path.
  write_feeds_file();
  for (const FeedRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Clearing the log per row means feed_lines and the totals check see only this row's download.
    log_.clear();
    // Serves this row's body once at its key's path. The other keys get no scripted reply here.
    server_.script(std::string("/") + row.key, {{.body = row.body}});
    // The directory is named after the row's index: the third row uses "feeds-2". Each row
    // therefore starts from an empty feed directory and a fresh ThreatFeeds object.
    const std::string dir = "feeds-" + std::to_string(&row - rows.data());
    auto feeds = make_feeds(dir);
    feeds->update_feeds();
    // Leaves no scripted reply at this key, so the rows after this one are not served its body.
    server_.script(std::string("/") + row.key, {});

    // The per-feed line counts the lines kept, not the entries that parse. In the "address shape"
    // row, 7 entries are logged but counts() gives only 2 IPs.
    EXPECT_EQ(feed_lines(row.key), std::vector<std::string>{row.log_line});
    // The stored text drops comment-only and blank lines and the final newline. CR and CR LF
    // become LF. Invalid bytes become U+FFFD, as in the cinsscore row: 30 bytes in, 36 bytes
    // stored.
    EXPECT_EQ(feed_file(row.key, dir), row.file);
    auto c = feeds->counts();
    EXPECT_EQ(c.ip_count, row.counts.ip_count);
    EXPECT_EQ(c.cidr_count, row.counts.cidr_count);
    EXPECT_EQ(c.domain_count, row.counts.domain_count);
    char total[128];
    // The totals line is built from the row's expected counts, so it must match the INFO line word
    // for word. 128 bytes holds three size_t values with room to spare.
    std::snprintf(total, sizeof total, "Blocklists total: %zu IPs, %zu CIDRs, %zu domains",
                  row.counts.ip_count, row.counts.cidr_count, row.counts.domain_count);
    EXPECT_TRUE(log_.has(kLogger, "INFO", total)) << total;
    const bool domains = agent::network::feed_kind(row.key) == agent::network::FeedKind::DOMAIN;
    for (const auto& entry : row.listed) {
      // The entry is cut to 40 characters so that a failure on the 10 MiB entry gives a readable
      // message.
      EXPECT_TRUE(domains ? feeds->in_domain_blocklist(entry) : feeds->is_blocklisted_ip(entry))
          << entry.substr(0, 40);
    }
    for (const auto& entry : row.not_listed) {
      EXPECT_FALSE(domains ? feeds->in_domain_blocklist(entry) : feeds->is_blocklisted_ip(entry))
          << entry.substr(0, 40);
    }
  }
}

TEST_F(FeedsTest, EveryFeedStandsAloneAgainstFailures) {
  // The TLS mirror's certificate chains to this test CA. No trust in it is set up until much later
  // in the test, so the first load must fail on the certificate.
  testing_support::TestCertificateAuthority ca;
  HttpServer tls(ca);
  tls.script("/ipsum_level5", {{.body = "6.6.6.6\n"}});
  // `gone` is destroyed when the block ends. That leaves `closed` as a URL for a server that is no
  // longer running.
  std::string closed;
  {
    HttpServer gone;
    closed = gone.url("/et_compromised_ips");
  }
  // Only these two keys leave the main mirror. Every other feed and the NRD list still point at
  // server_.
  write_feeds_file({{"et_compromised_ips", closed}, {"ipsum_level5", tls.url("/ipsum_level5")}});
  server_.script("/feodo_ips", {{.body = "1.1.1.1\n"}});
  server_.script("/sslbl_ips", {{.status = 404, .body = "gone"}});
  server_.script("/spamhaus_drop", {{.body = "10.0.0.0/8\n"}});
  // The server sends 8 bytes and then stalls for 60 s. With the 2 s timeouts set below, the feed
  // fails with "timed out" and its two addresses are never listed.
  server_.script("/feodo_aggressive",
                 {{.body = "2.2.2.2\n2.2.2.3\n", .stall_after = 8, .stall = 60s}});
  // The path answers with a redirect to itself. The expected failure text contains "edirect".
  server_.script("/ipsum_level3", {Reply::redirect("/ipsum_level3")});
  server_.script("/blocklist_de", {{.status = 500, .body = "oops"}});
  server_.script("/greensnow", {{.body = "3.3.3.3\n"}});
  server_.script("/nrd", {{.body = "new.example\n"}});

  // Unsetting both variables ensures the download does not pick up a trust store through the
  // environment, so the TLS feed fails on its certificate.
  testing_support::ScopedEnv no_ca("SSL_CERT_FILE", std::nullopt);
  testing_support::ScopedEnv no_ca_dir("SSL_CERT_DIR", std::nullopt);
  auto feeds = make_feeds();
  feeds->set_timeouts(2s, 2s);
  // One initial_load logs every feed, the totals, the NRD line and the final summary. The checks
  // below rely on all of them.
  feeds->initial_load();

  EXPECT_EQ(feed_lines("feodo_ips"), std::vector<std::string>{"  feodo_ips: 1 entries"});
  EXPECT_EQ(feed_lines("sslbl_ips"),
            std::vector<std::string>{"  sslbl_ips: failed (HTTP 404 Not Found)"});
  EXPECT_EQ(feed_lines("spamhaus_drop"),
            std::vector<std::string>{"  spamhaus_drop: 1 CIDR blocks"});
  EXPECT_EQ(feed_lines("blocklist_de"),
            std::vector<std::string>{"  blocklist_de: failed (HTTP 500 Internal Server Error)"});
  EXPECT_EQ(feed_lines("greensnow"), std::vector<std::string>{"  greensnow: 1 entries"});
  // Each of these four failures logs one "failed (" line and leaves no feed file behind.
  for (const char* key :
       {"et_compromised_ips", "feodo_aggressive", "ipsum_level3", "ipsum_level5"}) {
    SCOPED_TRACE(key);
    auto lines = feed_lines(key);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(std::string("  ") + key + ": failed (", 0), 0u) << lines[0];
    EXPECT_FALSE(fs::exists(dir_ / "feeds" / (std::string(key) + ".txt")));
  }
  EXPECT_NE(feed_lines("ipsum_level5")[0].find("certificate"), std::string::npos);
  EXPECT_NE(feed_lines("feodo_aggressive")[0].find("timed out"), std::string::npos);
  EXPECT_NE(feed_lines("ipsum_level3")[0].find("edirect"), std::string::npos);
  // The certificate failure stops the download during the handshake, so no HTTP request is ever
  // recorded by the TLS server.
  EXPECT_TRUE(tls.requests().empty());

  EXPECT_TRUE(log_.has(kLogger, "INFO", "Blocklists total: 2 IPs, 1 CIDRs, 0 domains"));
  EXPECT_TRUE(log_.has(kLogger, "INFO", "NRD feed: 1 domains (hash-set)"));
  EXPECT_TRUE(log_.has(kLogger, "INFO", "Blocklists loaded: 2 IPs, 1 CIDRs, 0 domains, 1 NRDs"));
  EXPECT_FALSE(feeds->is_blocklisted_ip("2.2.2.2"));
  auto messages = log_.messages(kLogger);
  ASSERT_FALSE(messages.empty());
  // Message order: the first line comes from feed_sources_from_environment inside make_feeds, the
  // second opens the update, and the last is the load summary.
  EXPECT_EQ(messages.front(), "Using feed URLs from " + (dir_ / "feeds.env").string());
  EXPECT_EQ(messages.at(1), "Updating threat intel feeds...");
  EXPECT_EQ(messages.back(), "Blocklists loaded: 2 IPs, 1 CIDRs, 0 domains, 1 NRDs");

  // Every download carries only the agent's User-Agent.
  auto seen = server_.requests("/feodo_ips");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("User-Agent"), "HalvexCybersecurity/1.0.2");
  EXPECT_FALSE(seen[0].header("X-Device-Token"));

  // The same TLS feed, once the CA is trusted.
  testing_support::ScopedEnv trust("SSL_CERT_FILE", ca.pem_path().string());
  log_.clear();
  feeds->update_feeds();
  EXPECT_EQ(feed_lines("ipsum_level5"), std::vector<std::string>{"  ipsum_level5: 1 entries"});
  EXPECT_TRUE(feeds->is_blocklisted_ip("6.6.6.6"));
}

TEST_F(FeedsTest, SizeCapLoadsExactlyTheCapAndSkipsOneByteMore) {
  // Pads a head to an exact byte size with '#'. The result is one address line followed by one
  // long comment line.
  auto padded = [](std::string head, std::size_t size) {
    head.resize(size, '#');  // one long comment line after the address
    return head;
  };
  server_.script("/blocklist_de",
                 {{.body = "1.1.1.1\n"},
                  {.body = padded("7.7.7.7\n", FEED_SIZE_CAP)},
                  {.body = padded("9.9.9.9\n", FEED_SIZE_CAP + 1)},
                  {.body = padded("9.9.9.8\n", FEED_SIZE_CAP + 1), .chunked = true}});
  auto feeds = make_feeds();

  feeds->update_feeds();
  // The first reply is a normal feed. The stored text has no trailing newline.
  EXPECT_EQ(feed_file("blocklist_de"), "1.1.1.1");

  log_.clear();
  feeds->update_feeds();
  EXPECT_EQ(feed_lines("blocklist_de"), std::vector<std::string>{"  blocklist_de: 1 entries"});
  // A body of exactly FEED_SIZE_CAP bytes loads. Only the address is stored, because the padding
  // is a comment-only line and is dropped.
  EXPECT_EQ(feed_file("blocklist_de"), "7.7.7.7");
  EXPECT_TRUE(feeds->is_blocklisted_ip("7.7.7.7"));

  for (const char* skipped : {"9.9.9.9", "9.9.9.8"}) {
    SCOPED_TRACE(skipped);
    log_.clear();
    feeds->update_feeds();
    EXPECT_TRUE(
        log_.has(kLogger, "WARNING", "Feed blocklist_de exceeds 50MB limit \xe2\x80\x94 skipping"));
    // A skipped feed logs the WARNING but no per-feed line, and its file on disk stays as the last
    // good download left it.
    EXPECT_TRUE(feed_lines("blocklist_de").empty());
    EXPECT_EQ(feed_file("blocklist_de"), "7.7.7.7");
    EXPECT_FALSE(feeds->is_blocklisted_ip(skipped));
    EXPECT_TRUE(feeds->is_blocklisted_ip("1.1.1.1"));
  }
}

TEST_F(FeedsTest, NetworkListIsReplacedWholeWhileAddressesOnlyGrow) {
  // Each path has two replies, one for each of the two update_feeds calls below.
  server_.script("/spamhaus_drop", {{.body = "10.0.0.0/8\n"}, {.status = 503}});
  server_.script("/dshield_block", {{.body = "10.0.0.0/8\n"}, {.body = "172.16.0.0/12\n"}});
  server_.script("/feodo_ips", {{.body = "1.1.1.1\n"}, {.status = 404}});
  server_.script("/greensnow", {{.body = "2.2.2.2\n"}, {.body = "3.3.3.3\n"}});
  auto feeds = make_feeds();

  feeds->update_feeds();
  EXPECT_EQ(feeds->counts().cidr_count, 2u);  // the same network from two feeds counts twice
  EXPECT_TRUE(feeds->is_blocklisted_ip("10.1.1.1"));

  feeds->update_feeds();
  auto c = feeds->counts();
  EXPECT_EQ(c.cidr_count, 1u);
  EXPECT_FALSE(feeds->is_blocklisted_ip("10.1.1.1"));
  EXPECT_TRUE(feeds->is_blocklisted_ip("172.16.5.5"));
  EXPECT_EQ(c.ip_count, 3u);
  for (const char* ip : {"1.1.1.1", "2.2.2.2", "3.3.3.3"})
    EXPECT_TRUE(feeds->is_blocklisted_ip(ip));
}

TEST_F(FeedsTest, NrdListKeepsItsSetOnEveryFailure) {
  // Pins domain_hash to a fixed value for one input, so any change to the hash function shows up
  // here.
  EXPECT_EQ(ThreatFeeds::domain_hash("example.com"), 0xa379a6f6eeafb9a5ull);
  // Four replies: a valid list, a 404, an oversized body, then a list with CR line ends and
  // non-ASCII names. Each update_nrd below takes the next reply.
  server_.script("/nrd", {{.body = "Example.COM\nexample.com\n   # comment\n\n#x\nsub.Other.org\n"},
                          {.status = 404},
                          {.body = std::string(NRD_SIZE_CAP + 1, 'n')},
                          {.body = "fresh.net\r\xc3\x89t\xc3\x89.fr\n"}});
  auto feeds = make_feeds();
  // Before any update the NRD set is empty, so every lookup misses.
  EXPECT_FALSE(feeds->is_nrd("example.com"));  // empty set

  feeds->update_nrd();
  // Example.COM and example.com collapse into one name, and the comment and blank lines are
  // skipped. That leaves 2 domains: example.com and sub.other.org.
  EXPECT_TRUE(log_.has(kLogger, "INFO", "NRD feed: 2 domains (hash-set)"));
  struct Case {
    const char* domain;
    bool nrd;
  };
  // Subdomains of a listed name match, but parents and look-alikes do not. The lookup does not
  // lower-case its input, so EXAMPLE.COM misses while the stored Example.COM became example.com.
  for (const Case& c : std::vector<Case>{{"example.com", true},
                                         {"a.b.example.com", true},
                                         {"EXAMPLE.COM", false},
                                         {"com", false},
                                         {"other.org", false},
                                         {"x.sub.other.org", true},
                                         {"example.com.evil", false}}) {
    EXPECT_EQ(feeds->is_nrd(c.domain), c.nrd) << c.domain;
  }

  log_.clear();
  feeds->update_nrd();
  EXPECT_TRUE(log_.has(kLogger, "WARNING", "NRD feed update failed: HTTP 404 Not Found"));
  feeds->update_nrd();
  EXPECT_TRUE(log_.has(kLogger, "WARNING", "NRD feed exceeds size limit \xe2\x80\x94 skipping"));
  // After both the 404 and the oversized body, the previous set of 2 names is kept whole.
  EXPECT_EQ(feeds->counts().nrd_count, 2u);
  EXPECT_TRUE(feeds->is_nrd("example.com"));

  // A successful download replaces the set entirely. example.com is gone, and fresh.net plus the
  // lower-cased été.fr make up the 2 names.
  feeds->update_nrd();
  EXPECT_EQ(feeds->counts().nrd_count, 2u);
  EXPECT_FALSE(feeds->is_nrd("example.com"));
  EXPECT_TRUE(feeds->is_nrd("fresh.net"));
  EXPECT_TRUE(feeds->is_nrd("www.\xc3\xa9t\xc3\xa9.fr"));  // lower-cased beyond ASCII
}

TEST_F(FeedsTest, RefreshesFollowTheClock) {
  // The clock lambda reads `now` by reference, so each step's assignment moves ThreatFeeds' clock.
  double now = 1000;
  server_.script("/feodo_ips", {{.body = "1.1.1.1\n"}});
  server_.script("/nrd", {{.body = "a.com\n"}, {.status = 500}, {.body = "b.com\n"}});
  auto feeds = make_feeds("feeds", [&] { return now; });
  auto downloads = [&](const char* path) { return server_.requests(path).size(); };

  feeds->initial_load();
  EXPECT_TRUE(log_.has(kLogger, "INFO", "Blocklists loaded: 1 IPs, 0 CIDRs, 0 domains, 1 NRDs"));
  struct Step {
    double at;
    std::size_t feed_downloads, nrd_downloads;
  };
  // Tracing from 1000: at 4600 exactly 3600 s have passed and nothing downloads. At 4601 the feeds
  // refresh. At 87401 the NRD list is due after 86401 s and gets a 500. At 91002 the feeds refresh
  // again and the NRD list is tried once more, getting b.com.
  for (const Step& step : std::vector<Step>{{1000 + 3600, 1, 1},
                                            {1000 + 3601, 2, 1},
                                            {1000 + 86401, 3, 2},            // NRD fails here ...
                                            {1000 + 86401 + 3601, 4, 3}}) {  // ... retried
    SCOPED_TRACE(step.at);
    now = step.at;
    feeds->update_feeds_if_needed();
    EXPECT_EQ(downloads("/feodo_ips"), step.feed_downloads);
    EXPECT_EQ(downloads("/nrd"), step.nrd_downloads);
  }
  EXPECT_TRUE(feeds->is_nrd("b.com"));
}

TEST_F(FeedsTest, FeedsFileReplacesOnlyTheUrlsItNames) {
  const auto defaults = default_feed_sources();
  // The default table has 21 feeds, all of them https URLs. The NRD URL is kept separately.
  ASSERT_EQ(defaults.feeds.size(), 21u);
  EXPECT_EQ(defaults.feeds.front().url,
            "https://feodotracker.abuse.ch/downloads/ipblocklist_recommended.txt");
  for (const auto& feed : defaults.feeds) {
    EXPECT_EQ(feed.url.rfind("https://", 0), 0u) << feed.key;
  }
  auto& log = common::logging::get_logger(kLogger);

  // The file exercises the parser's rules. Spaces around key and '=' are trimmed and single quotes
  // are stripped. An unknown key repeated gives one warning. A repeated feodo_ips keeps its first
  // value, as the checks below show.
  testing_support::write_file(dir_ / "mirror.env",
                              "# local mirror\nfeodo_ips=http://mirror.invalid/feodo\n"
                              " nrd = 'http://mirror.invalid/nrd'\nunknown_feed=1\n"
                              "unknown_feed=2\nfeodo_ips=http://mirror.invalid/second\n");
  {
    testing_support::ScopedEnv env("HALVEX_FEEDS_FILE", (dir_ / "mirror.env").string());
    auto sources = feed_sources_from_environment(log);
    ASSERT_EQ(sources.feeds.size(), 21u);
    EXPECT_EQ(sources.feeds[0].url, "http://mirror.invalid/feodo");
    EXPECT_EQ(sources.nrd_url, "http://mirror.invalid/nrd");
    // Every feed the file does not name keeps its default key and URL, in the same order.
    for (std::size_t i = 1; i < sources.feeds.size(); ++i) {
      EXPECT_EQ(sources.feeds[i].key, defaults.feeds[i].key);
      EXPECT_EQ(sources.feeds[i].url, defaults.feeds[i].url);
    }
    EXPECT_EQ(log_.count_containing("unknown_feed"), 1u);
    EXPECT_TRUE(log_.has(
        kLogger, "WARNING",
        "Feeds file " + (dir_ / "mirror.env").string() + ": unknown key unknown_feed ignored"));
  }
  log_.clear();
  testing_support::ScopedEnv unset("HALVEX_FEEDS_FILE", std::nullopt);
  // With the variable unset, the defaults are used and nothing is logged.
  EXPECT_EQ(feed_sources_from_environment(log).nrd_url, defaults.nrd_url);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(FeedsTest, LookupsDuringARefreshSeeTheOldOrTheNewNetworkListWhole) {
  std::string many;
  // Index i becomes the address 100.(i/65536).(i/256%256).(i%256). For example, i=70000 gives
  // 100.1.17.112.
  for (int i = 0; i < 100000; ++i) {
    many += "100." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
            std::to_string(i % 256) + "\n";
  }
  // Two different lists of 3000 blocks that both end with the probe's network: a lookup that saw
  // a list in the making, or none, would miss it.
  std::string lists[2];
  for (int n = 0; n < 3000; ++n) {
    lists[0] += "20." + std::to_string(n / 256) + "." + std::to_string(n % 256) + ".0/24\n";
    lists[1] += "30." + std::to_string(n / 256) + "." + std::to_string(n % 256) + ".0/24\n";
  }
  for (auto& list : lists) list += "10.0.0.0/8\n";
  server_.script("/feodo_ips", {{.body = many}});
  server_.script("/spamhaus_drop", {{.body = lists[0]}});
  auto feeds = make_feeds();
  feeds->update_feeds();

  std::atomic<bool> done{false};
  std::atomic<long> lookups{0}, missed{0}, shrunk{0};
  std::thread reader([&] {
    std::size_t last = 0;
    for (long i = 0; i < 20'000'000 && !done; ++i) {
      if (!feeds->is_blocklisted_ip("10.1.1.1")) ++missed;
      auto counts = feeds->counts();
      if (counts.ip_count < last || counts.cidr_count != 3001) ++shrunk;
      last = counts.ip_count;
      ++lookups;
    }
  });
  for (int refresh = 1; refresh <= 4; ++refresh) {
    // Refreshes 1 to 4 serve lists[1], lists[0], lists[1] and lists[0]. The final list therefore
    // holds the 20.x blocks and not the 30.x blocks.
    server_.script("/spamhaus_drop", {{.body = lists[refresh % 2]}});
    feeds->update_feeds();
  }
  done = true;
  reader.join();
  EXPECT_GT(lookups.load(), 0);
  EXPECT_EQ(missed.load(), 0);
  EXPECT_EQ(shrunk.load(), 0);
  // All 100000 addresses from the first download remain, since the address set only grows.
  EXPECT_EQ(feeds->counts().ip_count, 100000u);
  EXPECT_TRUE(feeds->is_blocklisted_ip("20.1.1.1"));
  EXPECT_FALSE(feeds->is_blocklisted_ip("30.1.1.1"));
}

// A user who names a mirror file wants no traffic to the public hosts: a file that cannot be
// read leaves no URL at all, one ERROR names the file and why, and the refreshes load the feed
// files an earlier run left on disk, as they stand, without rewriting them.
TEST_F(FeedsTest, UnreadableFeedsFileDownloadsNothingAndLoadsTheFeedFilesOnDisk) {
  // A directory at the path the feeds file should have, so that reading it fails with "Is a
  // directory".
  fs::create_directories(dir_ / "a-directory.env");
  struct Case {
    fs::path file;
    const char* error;
  };
  for (const Case& c : {Case{dir_ / "missing.env", "No such file or directory"},
                        Case{dir_ / "a-directory.env", "Is a directory"}}) {
    SCOPED_TRACE(c.file);
    log_.clear();
    testing_support::ScopedEnv env("HALVEX_FEEDS_FILE", c.file.string());
    auto sources = feed_sources_from_environment(common::logging::get_logger(kLogger));
    // An unreadable feeds file marks the sources offline and blanks every URL, including the NRD
    // URL. Nothing can then be downloaded from the default hosts.
    EXPECT_TRUE(sources.offline);
    ASSERT_EQ(sources.feeds.size(), 21u);
    for (const auto& feed : sources.feeds) EXPECT_EQ(feed.url, "") << feed.key;
    EXPECT_EQ(sources.nrd_url, "");
    auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "ERROR");
    EXPECT_EQ(lines[0].message, "Feeds file " + c.file.string() + " cannot be read (" + c.error +
                                    "); no feeds are downloaded, using the feed files on disk");
  }

  // The cached files are written with no trailing newline, in the form a download leaves them. The
  // hosts_union line that starts with '#' is meant to load as an entry.
  const fs::path feed_dir = dir_ / "cached";
  const std::map<std::string, std::string> files = {
      {"feodo_ips", "1.2.3.4\n5.6.7.8 # seen"},
      {"spamhaus_drop", "10.0.0.0/8 ; SBL1\n192.0.2.1"},
      {"hosts_union", "bad.example\n# kept from a line that began with blanks"},
  };
  for (const auto& [key, text] : files)
    testing_support::write_file(feed_dir / (key + ".txt"), text);

  testing_support::ScopedEnv env("HALVEX_FEEDS_FILE", (dir_ / "missing.env").string());
  // No clock or timeouts are set, since this ThreatFeeds object makes no downloads.
  ThreatFeeds feeds(feed_sources_from_environment(common::logging::get_logger(kLogger)), feed_dir);
  log_.clear();
  feeds.initial_load();

  EXPECT_TRUE(feeds.is_blocklisted_ip("5.6.7.8"));
  EXPECT_TRUE(feeds.is_blocklisted_ip("10.9.9.9"));
  EXPECT_TRUE(feeds.is_blocklisted_ip("192.0.2.1"));
  EXPECT_TRUE(feeds.in_domain_blocklist("# kept from a line that began with blanks"));
  EXPECT_TRUE(log_.has(kLogger, "INFO", "  feodo_ips: 2 entries (from its file)"));
  EXPECT_TRUE(log_.has(kLogger, "INFO", "  spamhaus_drop: 1 CIDR blocks (from its file)"));
  EXPECT_TRUE(log_.has(kLogger, "INFO", "Blocklists loaded: 2 IPs, 2 CIDRs, 2 domains, 0 NRDs"));
  // Feeds with no file on disk are passed over silently, and the NRD list logs nothing at all.
  EXPECT_EQ(log_.count_containing("failed"), 0u) << "a feed without a file is not an error";
  EXPECT_EQ(log_.count_containing("NRD feed"), 0u);
  // Loading from disk leaves each file byte for byte as written, and adds no files: the directory
  // still holds exactly three.
  for (const auto& [key, text] : files) EXPECT_EQ(feed_file(key, "cached"), text) << key;
  EXPECT_EQ(std::distance(fs::directory_iterator(feed_dir), fs::directory_iterator()), 3);
}

// Every download is bounded as a whole, whatever a trickling server sends, and a stop abandons
// the one in flight: nothing more is downloaded, loaded or logged.
TEST_F(FeedsTest, DownloadsHaveATotalLimitAndAStopAbandonsTheLoad) {
  // The body is 400 bytes sent in 40 pieces 200 ms apart, about 8 s in all. No single gap reaches
  // the 5 s timeouts, so only the 1 s download limit can end the transfer.
  server_.script("/feodo_ips", {{.body = std::string(400, '1'),
                                 .piece_size = 10,
                                 .piece_pause = 200ms}});  // 8 s in all, never silent for 1 s
  server_.script("/sslbl_ips", {{.body = "2.2.2.2\n"}});
  {
    auto feeds = make_feeds();
    feeds->set_timeouts(5s, 5s);
    feeds->set_download_limit(1s);
    auto started = std::chrono::steady_clock::now();
    feeds->update_feeds();
    // 30 s is a loose bound that the full 8 s trickle would still pass. The real check is the
    // "timed out" line below.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    auto lines = feed_lines("feodo_ips");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("  feodo_ips: failed (", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("timed out"), std::string::npos) << lines[0];
    // sslbl_ips still loads although feodo_ips failed.
    EXPECT_TRUE(feeds->is_blocklisted_ip("2.2.2.2"));
  }

  server_.script("/feodo_ips", {{.body = "1.1.1.1\n"}});
  // The first pass holds a feed download and the second holds the NRD download, so stop is tested
  // in both phases of initial_load.
  for (const char* held : {"/sslbl_ips", "/nrd"}) {
    SCOPED_TRACE(held);
    // The 120 s delay and the 60 s timeouts below mean that only stop() can end the held download
    // within the test's bounds.
    server_.script(held, {{.body = "3.3.3.3\n", .delay = 120s}});
    // held+1 skips the leading slash, giving the directories "stoppedsslbl_ips" and "stoppednrd".
    auto feeds = make_feeds(std::string("stopped") + (held + 1));
    feeds->set_timeouts(60s, 60s);
    const auto before = server_.requests().size();
    const auto held_before = server_.requests(held).size();
    std::thread load([&] { feeds->initial_load(); });
    // Polls for up to 600 × 50 ms, 30 s in all, until the held request reaches the server, so
    // stop() lands while that download is in flight.
    for (int i = 0; i < 600 && server_.requests(held).size() == held_before; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_GT(server_.requests(held).size(), held_before);
    log_.clear();
    const auto requested = server_.requests().size();
    auto stopped = std::chrono::steady_clock::now();
    feeds->stop();
    load.join();
    // stop() makes the load thread return within 10 s, far short of the 120 s delay.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);
    EXPECT_TRUE(log_.lines().empty()) << log_.lines().front().message;
    // After the stop, no further request is made and nothing is logged. Even
    // update_feeds_if_needed, called afterwards, stays idle.
    EXPECT_EQ(server_.requests().size(), requested);
    EXPECT_GT(requested, before);
    feeds->update_feeds_if_needed();
    EXPECT_EQ(server_.requests().size(), requested);
    // Restores a prompt reply so that in the next pass, which holds /nrd, the sslbl_ips download
    // completes and the load can reach the NRD list.
    server_.script(held, {{.body = "3.3.3.3\n"}});
  }
}

}  // namespace
