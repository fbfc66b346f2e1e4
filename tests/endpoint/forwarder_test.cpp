// The cloud forwarder against a real HTTP service on loopback: filtering, chunking, the body,
// the outcome of each attempt and its back-off, the thread's life, and the device token's care.
#include "endpoint/cloud/forwarder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "common/environment.h"
#include "endpoint/monitor/alert_manager.h"
#include "tests/endpoint/forwarder_fixture.h"
#include "tests/support/scoped_env.h"

namespace forwarder_test {
namespace {

using namespace std::chrono_literals;

// True as soon as any line contains `needle` as a substring; exact matches are not required.
bool contains(const std::vector<std::string>& lines, const std::string& needle) {
  for (const auto& line : lines) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST(ForwarderConfig, EmptyFieldsTakeTheEndpointSettings) {
  endpoint::Settings settings{.LOG_LEVEL = "INFO",
                              .API_URL = "https://cloud.example",
                              .DEVICE_TOKEN = "t",
                              .DEVICE_ID = "host-1"};
  endpoint::Paths paths{.LOGS_DIR = "/x/logs", .DATA_DIR = "/x/data"};

  // An all-empty config: each empty field comes from the settings or paths. The numeric fields
  // show their defaults of 300, 500 and 2.
  auto filled = endpoint::cloud::resolve({}, settings, paths);
  EXPECT_EQ(filled.api_url, "https://cloud.example");
  EXPECT_EQ(filled.device_token, "t");
  EXPECT_EQ(filled.device_id, "host-1");
  // The queue file is DATA_DIR joined with cloud_queue.db.
  EXPECT_EQ(filled.offline_db_path, std::filesystem::path("/x/data/cloud_queue.db"));
  EXPECT_EQ(filled.batch_interval, 300);
  EXPECT_EQ(filled.max_batch_size, 500);
  EXPECT_EQ(filled.min_severity, 2);

  ForwarderConfig given{.api_url = "https://other.example",
                        .device_token = "mine",
                        .device_id = "dev",
                        .offline_db_path = "/q.db"};
  // Fields that are already set pass through unchanged, including a queue path outside DATA_DIR.
  auto kept = endpoint::cloud::resolve(given, settings, paths);
  EXPECT_EQ(kept.api_url, "https://other.example");
  EXPECT_EQ(kept.device_token, "mine");
  EXPECT_EQ(kept.device_id, "dev");
  EXPECT_EQ(kept.offline_db_path, std::filesystem::path("/q.db"));
}

TEST_F(ForwarderTest, WithoutTokenItWarnsAndNeverStarts) {
  auto c = config();
  c.device_token.clear();
  // The constructor alone logs the WARNING. `start` adds the INFO line and no thread, so exactly
  // two records exist.
  auto forwarder = make(c);
  EXPECT_FALSE(forwarder->enabled());
  forwarder->start();
  EXPECT_FALSE(forwarder->running());
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].level, Level::WARNING);
  EXPECT_EQ(recs[0].message,
            "No HALVEX_DEVICE_TOKEN configured \u2014 cloud forwarding disabled. Set the "
            "HALVEX_DEVICE_TOKEN environment variable.");
  EXPECT_EQ(recs[1].level, Level::INFO);
  EXPECT_EQ(recs[1].message, "Cloud forwarder not started (no device token)");
}

TEST_F(ForwarderTest, KeptEventsGoOutInChunksInSubmissionOrder) {
  // One scripted 200 answers all three requests, just as one scripted 503 answers five attempts
  // below.
  server_.script(kIngest, {answer(200)});
  auto forwarder = make();
  std::vector<std::string> expected;
  // Severity alternates between CRITICAL and LOW, and both are kept. 1201 kept events split into
  // chunks of 500, 500 and 201.
  for (int i = 0; i < 1201; ++i) {
    forwarder->submit(
        event("kept-" + std::to_string(i), i % 2 ? SeverityID::LOW : SeverityID::CRITICAL));
    expected.push_back("kept-" + std::to_string(i));
    // i takes 13 values here (0, 100, …, 1200), so 26 events below LOW are submitted, for 1227 in
    // all.
    if (i % 100 == 0) {
      forwarder->submit(event("info", SeverityID::INFORMATIONAL));
      forwarder->submit(event("unknown", SeverityID::UNKNOWN));
    }
  }
  // Runs the flush on the test thread, and it finishes before returning; no thread has been
  // started.
  forwarder->flush();

  auto batches = posted_batches(server_);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0]["events"].size(), 500u);
  EXPECT_EQ(batches[1]["events"].size(), 500u);
  EXPECT_EQ(batches[2]["events"].size(), 201u);
  EXPECT_EQ(posted_titles(server_), expected) << "in order, and nothing below LOW";

  for (const auto& r : server_.requests(kIngest)) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v1/ingest");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("X-Device-Token"), kToken);
    EXPECT_EQ(r.header("User-Agent"), "HalvexSecurity/1.0");
  }

  auto stats = forwarder->stats.snapshot();
  // Filtered events still count as submitted: 1201 + 26 = 1227.
  EXPECT_EQ(stats["events_submitted"], 1201 + 2 * 13);
  EXPECT_EQ(stats["events_filtered"], 2 * 13);
  EXPECT_EQ(stats["events_forwarded"], 1201);
  EXPECT_EQ(stats["batches_sent"], 3);
  EXPECT_EQ(stats["events_failed"], 0);
  // No sleep happened, so the fake clock still reads kStart.
  EXPECT_EQ(stats["last_success_time"], kStart);
  EXPECT_EQ(stats["last_error"], "");

  auto lines = messages();
  // The "Batch:" line reports the count before and after the severity filter.
  EXPECT_TRUE(contains(lines, "Batch: 1227 events submitted, 1201 after severity filter"));
  EXPECT_TRUE(contains(lines, "Forwarded 500 events to cloud (attempt 1)"));
  EXPECT_TRUE(contains(lines, "Forwarded 201 events to cloud (attempt 1)"));
}

TEST_F(ForwarderTest, AFlushWithNothingToDoIsSilent) {
  auto forwarder = make();
  // The count before the flush, so any record the flush writes would show as a difference.
  const auto before = records().size();
  forwarder->flush();
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(records().size(), before);

  // Only events below LOW: counted, no "Batch:" line, nothing posted.
  forwarder->submit(event("i", SeverityID::INFORMATIONAL));
  // The filtered event is counted in stats, yet the flush writes no record at all.
  forwarder->flush();
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(records().size(), before);
  EXPECT_EQ(forwarder->stats.events_filtered, 1);
}

TEST_F(ForwarderTest, TheBodyIsStrippedAsciiJsonTextWithTheDeviceFilledIn) {
  server_.script(kIngest, {answer(200)});
  auto forwarder = make();
  SecurityEvent e = event("Fichier modifi\u00e9 \xf0\x9f\x94\x92");
  // raw_data must not be sent; "secret" from its cmdline is searched for in the body below.
  e.raw_data = Json{{"pid", 42}, {"cmdline", "secret --flag"}};
  e.observables = {{.name = "ip",
                    .type_id = 2,
                    .value = "203.0.113.9",
                    .reputation_score = 80,
                    .reputation_source = "feodo"}};
  e.mitre_tactics = {"TA0011"};
  SecurityEvent own = event("own device");
  // This event brings its own device_id and keeps it. Only the first event, which has none, gets
  // the configured "device-7".
  own.device_id = "from-event";
  forwarder->submit(e);
  forwarder->submit(own);
  forwarder->flush();

  auto requests = server_.requests(kIngest);
  ASSERT_EQ(requests.size(), 1u);
  const std::string& body = requests[0].body;
  // Every byte is below 0x80, so the body is pure ASCII.
  for (unsigned char c : body) ASSERT_LT(c, 0x80) << body;
  const Json parsed = Json::parse(body);
  // Re-serialising the parsed body gives the exact same bytes, which pins down separators,
  // one-line output and key order.
  EXPECT_EQ(common::json_text(parsed), body) << "one line, \", \" and \": \", keys in order";

  Json expected_first = e.to_dict();
  expected_first.erase("raw_data");
  expected_first["device_id"] = "device-7";
  Json expected_second = own.to_dict();
  expected_second.erase("raw_data");
  const Json expected = {{"device_id", "device-7"},
                         {"events", Json::array({expected_first, expected_second})}};
  EXPECT_EQ(parsed, expected);
  // Each event has 20 keys after raw_data is removed; a field added to to_dict changes this count.
  EXPECT_EQ(parsed["events"][0].size(), 20u);
  EXPECT_EQ(body.find("raw_data"), std::string::npos);
  EXPECT_EQ(body.find("secret"), std::string::npos);
  // The two-byte character becomes one escape, and the four-byte sequence becomes a surrogate pair
  // of escapes.
  EXPECT_NE(body.find("\\u00e9 \\ud83d\\udd12"), std::string::npos) << body;
}

TEST_F(ForwarderTest, PayloadDeviceIdComesFromConfigThenFirstEventThenUnknown) {
  struct Case {
    const char* name;
    std::string configured;
    std::vector<Json> events;
    Json expected;
  };
  // Precedence: a configured id wins, then the first event's device_id key even when empty, then
  // "unknown". A later event's id is never used.
  const std::vector<Case> cases = {
      {"configured wins", "cfg", {Json{{"device_id", "ev"}}}, "cfg"},
      {"first event's", "", {Json{{"device_id", "ev"}}, Json{{"device_id", "second"}}}, "ev"},
      {"empty stays empty", "", {Json{{"device_id", ""}}}, ""},
      {"no key at all", "", {Json{{"type_name", "t"}}, Json{{"device_id", "second"}}}, "unknown"},
  };
  server_.script(kIngest, {answer(200)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config();
    cfg.device_id = c.configured;
    auto forwarder = make(cfg);
    const auto before = server_.requests(kIngest).size();
    // `send_batch` posts the given event dicts directly, without the buffer or the severity
    // filter, and returns true on delivery.
    ASSERT_TRUE(forwarder->send_batch(c.events));
    auto requests = server_.requests(kIngest);
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(Json::parse(requests.back().body)["device_id"], c.expected);
  }
  auto forwarder = make();
  // An empty list returns true with no request, so the total stays at one request per case.
  EXPECT_TRUE(forwarder->send_batch({})) << "an empty list is delivered without a request";
  EXPECT_EQ(server_.requests(kIngest).size(), cases.size());
}

TEST_F(ForwarderTest, OneSlashBeforeTheIngestPathWhateverTheBaseEndsWith) {
  server_.script(kIngest, {answer(200)});
  server_.script("/base/api/v1/ingest", {answer(200)});
  // Trailing slashes on the base collapse to one before the ingest path. For example, "/base//"
  // becomes "/base/api/v1/ingest".
  const std::pair<std::string, std::string> cases[] = {
      {server_.url(""), "/api/v1/ingest"},
      {server_.url("/"), "/api/v1/ingest"},
      {server_.url("///"), "/api/v1/ingest"},
      {server_.url("/base//"), "/base/api/v1/ingest"},
  };
  for (const auto& [base, target] : cases) {
    SCOPED_TRACE(base);
    auto forwarder = make(config(base));
    forwarder->submit(event("x"));
    forwarder->flush();
    ASSERT_FALSE(server_.requests().empty());
    // `requests()` without a path covers every path, so back() is the latest request of any kind.
    EXPECT_EQ(server_.requests().back().target, target);
  }
}

// One chunk of 3 events against each kind of answer; the clock and the back-off are the test's.
TEST_F(ForwarderTest, EachOutcomeIsRetriedRejectedOrDeliveredAsItShould) {
  struct Case {
    const char* name;
    std::vector<testing_support::Reply> replies;
    bool refused = false;  // nothing listens on the port
    std::size_t attempts;
    std::vector<double> sleeps;
    bool delivered;
    std::vector<std::pair<Level, std::string>> lines;
    std::string last_error;  // prefix
  };
  // Back-off doubles from 2 s. After the fifth failure the warning still names 32.0s, but no sleep
  // follows, so only four sleeps are recorded.
  const std::vector<Case> cases = {
      {"503 every time",
       {answer(503)},
       false,
       5,
       {2, 4, 8, 16},
       false,
       {{Level::WARNING, "Cloud API HTTP error 503 (attempt 1/5), retrying in 2.0s"},
        {Level::WARNING, "Cloud API HTTP error 503 (attempt 2/5), retrying in 4.0s"},
        {Level::WARNING, "Cloud API HTTP error 503 (attempt 3/5), retrying in 8.0s"},
        {Level::WARNING, "Cloud API HTTP error 503 (attempt 4/5), retrying in 16.0s"},
        {Level::WARNING, "Cloud API HTTP error 503 (attempt 5/5), retrying in 32.0s"},
        {Level::ERROR, "Failed to forward 3 events after 5 attempts \u2014 queuing offline"},
        {Level::INFO, "Queued 3 events offline for later forwarding"}},
       "HTTP 503: Service Unavailable"},
      {"400 is a rejection",
       {answer(400)},
       false,
       1,
       {},
       false,
       {{Level::ERROR, "Cloud API rejected batch (HTTP 400): Bad Request"},
        {Level::INFO, "Queued 3 events offline for later forwarding"}},
       "HTTP 400: Bad Request"},
      {"429 too",
       {answer(429)},
       false,
       1,
       {},
       false,
       {{Level::ERROR, "Cloud API rejected batch (HTTP 429): Too Many Requests"}},
       "HTTP 429"},
      {"a 5xx then success",
       {answer(500), answer(502), answer(204)},
       false,
       3,
       {2, 4},
       true,
       {{Level::WARNING, "Cloud API HTTP error 500 (attempt 1/5), retrying in 2.0s"},
        {Level::WARNING, "Cloud API HTTP error 502 (attempt 2/5), retrying in 4.0s"},
        {Level::INFO, "Forwarded 3 events to cloud (attempt 3)"}},
       "HTTP 502: Bad Gateway"},
      {"a redirect is an error status, not followed",
       {testing_support::Reply::redirect("http://127.0.0.1:1/api/v1/ingest", 307), answer(200)},
       false,
       2,
       {2},
       true,
       {{Level::WARNING, "Cloud API HTTP error 307 (attempt 1/5), retrying in 2.0s"},
        {Level::INFO, "Forwarded 3 events to cloud (attempt 2)"}},
       "HTTP 307: Temporary Redirect"},
      {"a read time-out",
       {testing_support::Reply{.status = 200, .delay = 8s}, answer(200)},
       false,
       2,
       {2},
       true,
       {{Level::WARNING, "Cloud API unreachable (attempt 1/5): read timed out"},
        {Level::INFO, "Forwarded 3 events to cloud (attempt 2)"}},
       "read timed out"},
      {"connection refused",
       {},
       true,
       0,
       {2, 4, 8, 16},
       false,
       {{Level::WARNING, "Cloud API unreachable (attempt 1/5): "},
        {Level::WARNING, "\u2014 retrying in 2.0s"},
        {Level::WARNING, "Cloud API unreachable (attempt 5/5): "},
        {Level::WARNING, "\u2014 retrying in 32.0s"},
        {Level::ERROR, "Failed to forward 3 events after 5 attempts \u2014 queuing offline"}},
       ""},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    testing_support::HttpServer server;
    // Each case gets a fresh queue file, server and FakeTime, so nothing carries over between
    // cases.
    server.script(kIngest, c.replies);
    FakeTime time;
    // The refused case aims at a port where nothing listens, so no request is recorded, yet all
    // five attempts and their sleeps still happen.
    ForwarderConfig cfg =
        config(c.refused ? "http://127.0.0.1:" + std::to_string(closed_port()) : server.url(""));
    cfg.offline_db_path = dir / "q.db";
    // Built with the case's own FakeTime, not the fixture's, so the sleeps of each case are
    // recorded apart.
    CloudForwarder forwarder(cfg, time.options());
    // A row from earlier: it is drained only after a flush in which nothing failed.
    put_row(cfg.offline_db_path, kStart - 10, "[]");
    halvex_test::LogCapture logs;

    for (const char* t : {"a", "b", "c"}) forwarder.submit(event(t));
    forwarder.flush();

    EXPECT_EQ(server.requests(kIngest).size(), c.attempts);
    EXPECT_EQ(time.recorded_sleeps(), c.sleeps);
    std::vector<halvex_test::CapturedRecord> recs = logs.records_of(kLogger);
    // `at` is not moved past a match, so consecutive expected fragments may come from one record,
    // as the two fragments of each refused warning do.
    std::size_t at = 0;
    for (const auto& [level, text] : c.lines) {
      while (at < recs.size() && recs[at].message.find(text) == std::string::npos) ++at;
      ASSERT_LT(at, recs.size()) << "missing, or out of order: " << text;
      EXPECT_EQ(recs[at].level, level) << text;
    }
    auto rows = queue_rows(cfg.offline_db_path);
    auto stats = forwarder.stats.snapshot();
    // rfind at position 0 returning 0 means "starts with". The refused case's empty prefix matches
    // any last_error.
    EXPECT_EQ(stats["last_error"].get<std::string>().rfind(c.last_error, 0), 0u)
        << stats["last_error"];
    // In the 5xx-then-success case last_error is still the 502 text after delivery, so a success
    // leaves it as it was.
    if (c.delivered) {
      EXPECT_TRUE(rows.empty()) << "delivered, and the old row drained";
      EXPECT_EQ(stats["events_forwarded"], 3);
      EXPECT_EQ(stats["batches_sent"], 1);
      // The time of success is kStart plus the sum of the sleeps before it; for the 5xx case that
      // is kStart + 2 + 4.
      EXPECT_EQ(
          stats["last_success_time"], kStart + [&] {
            double s = 0;
            for (double d : c.sleeps) s += d;
            return s;
          }());
    } else {
      // The old "[]" row stays first, and the failed chunk of three events is added after it.
      ASSERT_EQ(rows.size(), 2u) << "queued, and no drain after a failure";
      EXPECT_EQ(rows[0].payload, "[]");
      EXPECT_EQ(Json::parse(rows[1].payload).size(), 3u);
      EXPECT_EQ(stats["events_failed"], 3);
      EXPECT_EQ(stats["batches_failed"], 1);
      EXPECT_EQ(stats["events_queued_offline"], 3);
      EXPECT_EQ(stats["batches_sent"], 0);
    }
  }
}

// The one test that waits the real back-off: 2 + 4 + 8 + 16 seconds between five attempts.
TEST_F(ForwarderTest, RealBackoffWaitsTwoFourEightSixteenSeconds) {
  server_.script(kIngest, {answer(503)});
  // Default options use the real clock and sleep, so this test takes at least 30 seconds.
  ForwarderOptions options;  // real clock and sleep
  options.http_timeout = 10s;
  CloudForwarder forwarder(config(), options);
  forwarder.submit(event("x"));
  forwarder.flush();

  auto requests = server_.requests(kIngest);
  ASSERT_EQ(requests.size(), 5u);
  const double expected[] = {2, 4, 8, 16};
  for (std::size_t i = 1; i < requests.size(); ++i) {
    const std::chrono::duration<double> gap = requests[i].time - requests[i - 1].time;
    // Each gap between requests is at least its back-off, minus 0.05 s of slack for timing.
    EXPECT_GE(gap.count(), expected[i - 1] - 0.05) << "wait before attempt " << i + 1;
  }
  EXPECT_EQ(queue_rows(db_path()).size(), 1u);
  EXPECT_TRUE(contains(messages(), "(attempt 5/5), retrying in 32.0s"));
}

TEST_F(ForwarderTest, ThreadFlushesAfterItsDelayAndStopFlushesTheRest) {
  server_.script(kIngest, {answer(200)});
  auto options = time_.options();
  // The first flush is due 0.3 s after start; the check below measures that in real time.
  options.first_flush_delay = 0.3;
  auto c = config();
  c.batch_interval = 300;
  CloudForwarder forwarder(c, options);
  forwarder.submit(event("before start"));
  const auto started = std::chrono::system_clock::now();
  forwarder.start();
  EXPECT_TRUE(forwarder.running());
  // A second `start` while running only logs a message; it starts no second thread.
  forwarder.start();
  EXPECT_TRUE(contains(messages(), "Forwarder already running"));

  // The thread carries its name (it names itself as it begins).
  bool named = false;
  // Polls the kernel's per-thread names under /proc for up to about one second (100 × 10 ms).
  for (int i = 0; i < 100 && !named; ++i) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      named = named || name == "cloud-forwarder";
    }
    if (!named) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(named);

  // Waits up to 10 s (200 × 50 ms) for the thread's first flush to reach the server.
  for (int i = 0; i < 200 && server_.requests(kIngest).empty(); ++i)
    std::this_thread::sleep_for(50ms);
  auto requests = server_.requests(kIngest);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_GE(std::chrono::duration<double>(requests[0].time - started).count(), 0.3);
  // The server has the request before the thread has its answer; a stop in between would cut
  // that send short on purpose.
  for (int i = 0; i < 200 && forwarder.stats.batches_sent.load() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(forwarder.stats.batches_sent.load(), 1);

  // The thread now waits 300 s; stop ends that wait and flushes on this thread.
  forwarder.submit(event("after the first flush"));
  // `stop` ends the 300 s wait, flushes the late event on this thread, and joins the thread before
  // returning.
  forwarder.stop();
  EXPECT_FALSE(forwarder.running());
  EXPECT_EQ(posted_titles(server_),
            (std::vector<std::string>{"before start", "after the first flush"}));

  auto recs = records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back().level, Level::INFO);
  // The stopped line ends with the counters as one-line JSON in a fixed key order.
  // last_success_time is kStart because the fake clock never moved.
  const std::string prefix = "Cloud forwarder stopped \u2014 ";
  ASSERT_EQ(recs.back().message.rfind(prefix, 0), 0u) << recs.back().message;
  const std::string counters = recs.back().message.substr(prefix.size());
  EXPECT_EQ(counters,
            "{\"events_submitted\": 2, \"events_filtered\": 0, \"events_forwarded\": 2, "
            "\"events_failed\": 0, \"events_queued_offline\": 0, \"events_drained_offline\": 0, "
            "\"batches_sent\": 2, \"batches_failed\": 0, \"last_success_time\": 1700000000.0, "
            "\"last_error\": \"\"}");
  EXPECT_TRUE(contains(messages(), "Cloud forwarder started \u2014 batching every 300s, endpoint " +
                                       server_.url("")));

  // It can start again once stopped.
  forwarder.start();
  // A second start after stop runs a new thread.
  EXPECT_TRUE(forwarder.running());
  forwarder.stop();
  EXPECT_FALSE(forwarder.running());
}

// The counters of the last "stopped" line.
Json stopped_counters(const std::vector<std::string>& lines) {
  const std::string prefix = "Cloud forwarder stopped \u2014 ";
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->rfind(prefix, 0) == 0) return Json::parse(it->substr(prefix.size()));
  }
  return Json();
}

// Events per queued row, in id order; each payload is parsed as a JSON array.
std::vector<std::size_t> row_sizes(const std::filesystem::path& db) {
  std::vector<std::size_t> sizes;
  for (const auto& row : queue_rows(db)) sizes.push_back(Json::parse(row.payload).size());
  return sizes;
}

// A stop while the cloud fails or holds its answer: the waits and the request in flight end at
// once, every chunk not delivered (the one on its way included) is in the queue, `stop` returns
// in a few seconds, and the counters say what happened. Chunks of 2: three events before the
// first flush make two chunks, one more comes while the first is on its way.
TEST_F(ForwarderTest, StopDuringAnOutageQueuesEveryUndeliveredChunk) {
  struct Case {
    const char* name;
    testing_support::Reply reply;
    bool started;  // the thread's flush is cut short; otherwise the final flush meets the cloud
    std::size_t requests;
    std::vector<std::size_t> rows;  // events per queued row, in order
    int failed;                     // events counted as failed
    std::string last_error;
    std::string interrupted;  // the WARNING of the cut-short send, if any
  };
  // With chunks of 2, started cases queue the cut chunk [a,b], then [c] and [late]. Final-flush
  // cases queue [a,b] and [c,late]. Only the chunk that was sent counts as failed.
  const std::vector<Case> cases = {
      {"503: the thread's back-off",
       answer(503),
       true,
       1,
       {2, 1, 1},
       2,
       "HTTP 503: Service Unavailable",
       "Stop interrupted forwarding of 2 events (attempt 1/5)"},
      {"a held request in the thread",
       testing_support::Reply{.status = 200, .delay = 60s},
       true,
       1,
       {2, 1, 1},
       2,
       "stopped before the cloud answered",
       "Stop interrupted forwarding of 2 events (attempt 1/5)"},
      {"503 at the final flush: one attempt",
       answer(503),
       false,
       1,
       {2, 2},
       2,
       "HTTP 503: Service Unavailable",
       "Stop interrupted forwarding of 2 events (attempt 1/5)"},
      {"a held request at the final flush: abandoned when the time is up",
       testing_support::Reply{.status = 200, .delay = 60s},
       false,
       1,
       {2, 2},
       2,
       "stopped before the cloud answered",
       "Stop interrupted forwarding of 2 events (attempt 1/5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    testing_support::HttpServer server;
    server.script(kIngest, {c.reply});
    halvex_test::LogCapture logs;
    auto cfg = config(server.url(""));
    cfg.offline_db_path = dir / "q.db";
    cfg.max_batch_size = 2;
    auto options = time_.options();
    options.sleep = nullptr;  // the real wait on the stop signal
    // The 30 s request timeout is longer than any stop bound here, so only the stop can end a held
    // request.
    options.http_timeout = 30s;
    CloudForwarder forwarder(cfg, options);
    for (const char* t : {"a", "b", "c"}) forwarder.submit(event(t));
    if (c.started) {
      forwarder.start();
      // Waits up to 5 s for the thread's first request before going on.
      for (int i = 0; i < 500 && server.requests(kIngest).empty(); ++i)
        std::this_thread::sleep_for(10ms);
      ASSERT_EQ(server.requests(kIngest).size(), 1u);
      std::this_thread::sleep_for(300ms);  // into the back-off, or well into the held request
    }
    forwarder.submit(event("late"));

    const auto began = std::chrono::steady_clock::now();
    // The argument bounds how long the stop may take. A final flush stuck on a held request is
    // given up after 1.5 s.
    forwarder.stop(c.started ? 10.0 : 1.5);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    // The limits leave room over each bound, yet stay far below the 60 s hold and the 30 s
    // timeout.
    EXPECT_LT(took.count(), c.started ? 5.0 : 6.5) << "stop waited for the cloud";
    EXPECT_FALSE(forwarder.running());

    // Exactly one request: nothing is retried after the stop signal.
    EXPECT_EQ(server.requests(kIngest).size(), c.requests) << "no attempt after the stop";
    EXPECT_EQ(row_sizes(cfg.offline_db_path), c.rows);
    std::vector<std::string> lines;
    for (const auto& r : logs.records_of(kLogger)) lines.push_back(r.message);
    EXPECT_TRUE(contains(lines, c.interrupted));
    const Json counters = stopped_counters(lines);
    ASSERT_TRUE(counters.is_object());
    EXPECT_EQ(counters["events_submitted"], 4);
    EXPECT_EQ(counters["events_forwarded"], 0);
    EXPECT_EQ(counters["events_failed"], c.failed);
    EXPECT_EQ(counters["batches_failed"], 1);
    EXPECT_EQ(counters["events_queued_offline"], 4);
    EXPECT_EQ(counters["events_drained_offline"], 0);
    EXPECT_EQ(counters["last_error"], c.last_error);
  }
}

// When the cloud is well, the final flush still delivers the buffer and drains the queue.
TEST_F(ForwarderTest, StopWithTheCloudUpDeliversTheRest) {
  server_.script(kIngest, {answer(200)});
  auto options = time_.options();
  options.sleep = nullptr;
  CloudForwarder forwarder(config(), options);
  // The payload is a JSON array of one event that has only a type_name.
  put_row(db_path(), kStart - 10, common::json_text(Json::array({Json{{"type_name", "old"}}})));
  forwarder.submit(event("new"));
  forwarder.stop();
  // The final flush posts the buffer first, then drains the queued row.
  EXPECT_EQ(posted_titles(server_), (std::vector<std::string>{"new", "old"}));
  EXPECT_TRUE(queue_rows(db_path()).empty());
}

// Before the process replaces itself: the thread ends (its send abandoned, its chunk queued) and
// the buffer goes to the queue without a request, whatever the cloud would have said.
TEST_F(ForwarderTest, StopOfflineQueuesEverythingWithoutTheNetwork) {
  {
    SCOPED_TRACE("never started, cloud up");
    server_.script(kIngest, {answer(200)});
    CloudForwarder forwarder(config(), time_.options());
    forwarder.stop_offline();  // nothing buffered: nothing written
    EXPECT_TRUE(queue_rows(db_path()).empty());
    for (const char* t : {"a", "b", "c"}) forwarder.submit(event(t));
    forwarder.submit(event("quiet", SeverityID::INFORMATIONAL));
    // A second stop_offline on the same unstarted forwarder writes the filtered buffer as one row,
    // with no request.
    forwarder.stop_offline();
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(row_sizes(db_path()), (std::vector<std::size_t>{3}));
    const Json counters = stopped_counters(messages());
    EXPECT_EQ(counters["events_submitted"], 4);
    EXPECT_EQ(counters["events_filtered"], 1);
    EXPECT_EQ(counters["events_queued_offline"], 3);
    // Queuing at stop_offline does not count the events as failed.
    EXPECT_EQ(counters["events_failed"], 0);
  }
  {
    SCOPED_TRACE("started, inside a held request");
    testing_support::TempDir dir;
    testing_support::HttpServer held;
    held.script(kIngest, {testing_support::Reply{.status = 200, .delay = 60s}});
    auto cfg = config(held.url(""));
    cfg.offline_db_path = dir / "q.db";
    auto options = time_.options();
    // A 30 s timeout, so the held request stays open until stop_offline ends it.
    options.http_timeout = 30s;
    CloudForwarder forwarder(cfg, options);
    forwarder.submit(event("in flight"));
    forwarder.start();
    for (int i = 0; i < 500 && held.requests(kIngest).empty(); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(held.requests(kIngest).size(), 1u);
    forwarder.submit(event("buffered"));
    const auto began = std::chrono::steady_clock::now();
    forwarder.stop_offline();
    // The held request lasts 60 s, so returning within 5 s shows that stop_offline abandoned it.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_FALSE(forwarder.running());
    EXPECT_EQ(held.requests(kIngest).size(), 1u);
    std::vector<std::string> titles;
    for (const auto& row : queue_rows(cfg.offline_db_path)) {
      for (const auto& e : Json::parse(row.payload)) titles.push_back(e["type_name"]);
    }
    // The chunk that was on its way is queued ahead of the buffered event.
    EXPECT_EQ(titles, (std::vector<std::string>{"in flight", "buffered"}));
  }
}

// The API answers 307 towards another host: the token never reaches it, and the answer is an
// HTTP error status of that attempt.
TEST_F(ForwarderTest, TheTokenNeverFollowsARedirect) {
  testing_support::HttpServer elsewhere;
  elsewhere.script(kIngest, {answer(200)});
  // The redirect points at a second server; a request there would carry the token.
  server_.script(kIngest, {testing_support::Reply::redirect(elsewhere.url(kIngest), 307)});
  auto forwarder = make();
  forwarder->submit(event("a"));
  forwarder->flush();
  // The 307 is retried as an error status on this server, up to all five attempts, and then
  // queued.
  EXPECT_EQ(server_.requests(kIngest).size(), 5u);
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_TRUE(contains(messages(), "Cloud API HTTP error 307 (attempt 1/5), retrying in 2.0s"));
  EXPECT_EQ(queue_rows(db_path()).size(), 1u);
  EXPECT_EQ(forwarder->stats.last_error(), "HTTP 307: Temporary Redirect");
}

TEST_F(ForwarderTest, ConcurrentProducersLoseNothing) {
  server_.script(kIngest, {answer(200)});
  auto forwarder = make();
  constexpr int kThreads = 4, kEach = 300;
  std::atomic<int> done{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    // Each producer submits 300 uniquely titled events; `done` tells the main loop when all four
    // have finished.
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        forwarder->submit(event(std::to_string(t) + "-" + std::to_string(i)));
      }
      ++done;
    });
  }
  while (done < kThreads) forwarder->flush();
  for (auto& p : producers) p.join();
  // Catches anything submitted after the loop's last flush.
  forwarder->flush();

  auto titles = posted_titles(server_);
  std::set<std::string> unique(titles.begin(), titles.end());
  EXPECT_EQ(titles.size(), static_cast<std::size_t>(kThreads * kEach));
  // The count shows nothing was lost; the set shows nothing was sent twice.
  EXPECT_EQ(unique.size(), titles.size());
  EXPECT_EQ(forwarder->stats.events_submitted, kThreads * kEach);
  EXPECT_EQ(forwarder->stats.events_forwarded, kThreads * kEach);
}

TEST_F(ForwarderTest, AFullBufferDropsTheOldestAndSaysSoOncePerFlush) {
  server_.script(kIngest, {answer(200)});
  auto options = time_.options();
  // The buffer holds five events, so eight submits drop the three oldest, "0" to "2".
  options.max_buffered_events = 5;
  CloudForwarder forwarder(config(), options);
  for (int i = 0; i < 8; ++i) forwarder.submit(event(std::to_string(i)));
  forwarder.flush();
  EXPECT_EQ(posted_titles(server_), (std::vector<std::string>{"3", "4", "5", "6", "7"}));
  // Dropped events still count as submitted.
  EXPECT_EQ(forwarder.stats.events_submitted, 8);
  auto warnings = messages(Level::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Forwarder buffer full: dropped 3 oldest events not yet sent");

  // A ninth event fits in the emptied buffer, so no new warning appears.
  forwarder.submit(event("8"));
  forwarder.flush();
  EXPECT_EQ(messages(Level::WARNING).size(), 1u) << "nothing dropped since";
}

// A base URL the token must not travel to, or no URL at all: no request, one ERROR line per
// chunk naming the variable and the URL, and the chunk kept in the queue; the flush goes on.
TEST_F(ForwarderTest, UnusableBaseUrlsQueueEveryChunkWithoutARequest) {
  const std::string port = std::to_string(server_.port());
  const std::pair<std::string, std::string> cases[] = {
      {"http://0.0.0.0:" + port, "would send the device token unencrypted"},
      {"http://[::]:" + port, "would send the device token unencrypted"},
      {"http://localhost.evil.example:" + port, "would send the device token unencrypted"},
      {"127.0.0.1:" + port, "is not an http or https URL"},
      {"ftp://127.0.0.1:" + port, "is not an http or https URL"},
      {"htp:/broken", "is not an http or https URL"},
  };
  server_.script(kIngest, {answer(200)});
  for (const auto& [url, why] : cases) {
    SCOPED_TRACE(url);
    testing_support::TempDir dir;
    auto cfg = config(url);
    cfg.offline_db_path = dir / "q.db";
    // Chunks of 2 turn three events into two chunks, hence two ERROR lines and two new rows.
    cfg.max_batch_size = 2;
    CloudForwarder forwarder(cfg, time_.options());
    put_row(cfg.offline_db_path, kStart - 10, "[]");
    halvex_test::LogCapture logs;
    for (const char* t : {"a", "b", "c"}) forwarder.submit(event(t));
    forwarder.flush();

    EXPECT_TRUE(server_.requests().empty());
    std::vector<std::string> errors;
    for (const auto& r : logs.records_of(kLogger)) {
      if (r.level == Level::ERROR) errors.push_back(r.message);
      // Every record's full text is checked, not only the error lines.
      EXPECT_EQ(r.text.find(kToken), std::string::npos);
    }
    ASSERT_EQ(errors.size(), 2u) << "one line per chunk";
    EXPECT_NE(errors[0].find("HALVEX_API_URL " + url), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(why), std::string::npos) << errors[0];
    auto rows = queue_rows(cfg.offline_db_path);
    // The old row is not drained after a flush in which chunks failed.
    ASSERT_EQ(rows.size(), 3u) << "both chunks queued, the old row not drained";
    EXPECT_EQ(Json::parse(rows[1].payload).size(), 2u);
    EXPECT_EQ(Json::parse(rows[2].payload).size(), 1u);
    EXPECT_EQ(forwarder.stats.events_failed, 3);
    EXPECT_EQ(forwarder.stats.events_queued_offline, 3);
  }
}

TEST_F(ForwarderTest, HttpsWithATrustedCertificateDelivers) {
  testing_support::TestCertificateAuthority ca;
  testing_support::HttpServer secure(ca);
  secure.script(kIngest, {answer(200)});
  auto forwarder = make(config(secure.url("/")));
  forwarder->submit(event("over tls"));
  {
    // SSL_CERT_FILE names the test CA only while the flush runs, so trust is needed only when the
    // request is made.
    testing_support::ScopedEnv trust("SSL_CERT_FILE", ca.pem_path().string());
    forwarder->flush();
  }
  ASSERT_EQ(secure.requests(kIngest).size(), 1u);
  EXPECT_EQ(secure.requests(kIngest)[0].header("X-Device-Token"), kToken);
  EXPECT_EQ(forwarder->stats.events_forwarded, 1);
}

// Every road a send can take, at DEBUG: the token shows nowhere in the log.
TEST_F(ForwarderTest, TheTokenNeverReachesTheLog) {
  // Covers a thread's flush, manual flushes, a 503 retry and a 401 rejection, then a refused port
  // and a plain-http remote host below.
  server_.script(kIngest, {answer(200), answer(503), answer(401), answer(200)});
  auto options = time_.options();
  options.first_flush_delay = 0;
  auto c = config();
  c.batch_interval = 300;
  {
    CloudForwarder forwarder(c, options);
    forwarder.start();
    forwarder.submit(event("a"));
    forwarder.flush();
    forwarder.submit(event("b"));
    forwarder.flush();
    forwarder.stop();
  }
  {
    auto refused = config("http://127.0.0.1:" + std::to_string(closed_port()));
    CloudForwarder forwarder(refused, time_.options());
    forwarder.submit(event("c"));
    forwarder.flush();
  }
  {
    CloudForwarder forwarder(config("http://cloud.example"), time_.options());
    forwarder.submit(event("d"));
    forwarder.flush();
  }
  const auto all = logs_.records();
  // More than ten records shows that these paths really logged something to search.
  ASSERT_GT(all.size(), 10u);
  // `records()` covers every logger, not only the forwarder's.
  for (const auto& r : all) EXPECT_EQ(r.text.find(kToken), std::string::npos) << r.text;
}

// The alert manager's forwarding step, through the process's forwarder built from the
// environment the runtime exports and handed to the manager as the runtime does.
TEST_F(ForwarderTest, AlertsBecomeEventsForTheProcessForwarder) {
  server_.script(kIngest, {answer(200)});
  // These variables stay set for the rest of the process.
  common::env::set("HALVEX_API_URL", server_.url("/"));
  common::env::set("HALVEX_DEVICE_TOKEN", kToken);
  common::env::set("HALVEX_DEVICE_ID", "host-from-env");
  common::env::set("HALVEX_ENDPOINT_DATA", (dir_ / "endpoint-data").string());
  common::env::set("HALVEX_ENDPOINT_LOGS", (dir_ / "endpoint-logs").string());
  // The process-wide forwarder is built from the environment on its first call only.
  auto& forwarder = endpoint::cloud::get_forwarder();
  if (forwarder.config().api_url != server_.url("/")) {
    GTEST_SKIP() << "the process's forwarder was made by an earlier test of this process; "
                    "ctest runs each test alone";
  }
  // A later call returns the same object and ignores the config it is given.
  EXPECT_EQ(&endpoint::cloud::get_forwarder(ForwarderConfig{.api_url = "ignored"}), &forwarder);
  EXPECT_EQ(forwarder.config().offline_db_path, dir_ / "endpoint-data" / "cloud_queue.db");

  namespace monitor = endpoint::monitor;
  monitor::AlertManager alerts(dir_ / "alerts");
  alerts.set_forwarder(&forwarder);
  alerts.emit(monitor::Alert(monitor::Severity::HIGH, monitor::AlertCategory::AUTH, "Brute force",
                             "10 failures", "", Json{{"user", "root"}}, 1700000555.5));
  alerts.emit(monitor::Alert(monitor::Severity::INFO, monitor::AlertCategory::NETWORK, "quiet",
                             "below LOW", "network_monitor"));
  alerts.flush();
  // `stop(1)` sends what the alert flush handed over, spending at most about a second on it.
  forwarder.stop(1);

  auto batches = posted_batches(server_);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0]["device_id"], "host-from-env");
  // The INFO alert counts as submitted but is filtered out before sending.
  ASSERT_EQ(batches[0]["events"].size(), 1u) << "the info alert is filtered";
  const Json& e = batches[0]["events"][0];
  EXPECT_EQ(e["category_uid"], 3);
  EXPECT_EQ(e["severity_id"], 4);
  EXPECT_EQ(e["type_name"], "Brute force");
  EXPECT_EQ(e["message"], "10 failures");
  EXPECT_EQ(e["source"], "endpoint_monitor");
  EXPECT_EQ(e["time"], 1700000555.5);
  EXPECT_EQ(e["device_id"], "host-from-env");
  EXPECT_TRUE(e["observables"].empty());
  EXPECT_EQ(forwarder.stats.events_filtered, 1);
}

}  // namespace
}  // namespace forwarder_test
