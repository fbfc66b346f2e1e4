// The real agent binary with a device token and its cloud on a loopback service: what an earlier
// outage left in the offline queue reaches the cloud after start and at stop, a SIGTERM during an
// outage ends the run in time with nothing lost, a redirect never carries the token away, and a
// SIGKILL in the middle of a send leaves the queue sound for the next run to deliver.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/json_text.h"
#include "common/sqlite.h"
#include "platform/system_info.h"
#include "tests/support/agent_process.h"
#include "tests/support/child_process.h"
#include "tests/support/http_server.h"
#include "tests/support/offline_env.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::AgentProcess;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* kToken = "e2e-t0ken-not-for-logs";
constexpr const char* kIngest = "/api/v1/ingest";

struct Row {
  std::int64_t id;
  std::string payload;
};

class CloudForwardingRun : public ::testing::Test {
 protected:
  fs::path queue_path() const {
    return home_.path() / ".halvexcybersecurity" / "endpoint" / "data" / "cloud_queue.db";
  }

  // The queue as an earlier run left it after an outage: `n` rows of two events each.
  void leave_rows(int n) {
    fs::create_directories(queue_path().parent_path());
    common::sqlite::Connection db(queue_path());
    db.exec(
        "CREATE TABLE cloud_queue (id INTEGER PRIMARY KEY AUTOINCREMENT, queued_at REAL NOT "
        "NULL, payload TEXT NOT NULL, attempts INTEGER DEFAULT 0);"
        "CREATE INDEX idx_cloud_queue_queued_at ON cloud_queue(queued_at);");
    const double now = static_cast<double>(std::time(nullptr));
    for (int i = 0; i < n; ++i) {
      Json events = Json::array();
      for (int j = 0; j < 2; ++j) {
        events.push_back(
            Json{{"category_uid", 1},
                 {"severity_id", 4},
                 {"type_name", "queued " + std::to_string(i) + "." + std::to_string(j)},
                 {"device_id", "earlier"}});
      }
      db.prepare("INSERT INTO cloud_queue (queued_at, payload) VALUES (?, ?)")
          .bind(1, now - 3600 + i)
          .bind(2, common::json_text(events))
          .run();
    }
  }

  std::vector<Row> rows() const {
    common::sqlite::Connection db(queue_path(), common::sqlite::OpenMode::ReadOnly);
    auto q = db.prepare("SELECT id, payload FROM cloud_queue ORDER BY id");
    std::vector<Row> out;
    while (q.step()) out.push_back({q.column_int64(0), q.column_text(1)});
    return out;
  }

  AgentProcess::Options options() const {
    AgentProcess::Options o;
    o.home = home_.path();
    o.args = {"--no-tray"};
    // The machine's own neighbours and connections would add network findings of their own.
    o.env = {{"HALVEX_DEVICE_TOKEN", kToken},
             {"HALVEX_API_URL", server_.url("/")},
             {"PATH", testing_support::quiet_network_path(home_.path())}};
    return o;
  }

  bool wait_for_requests(std::size_t n, std::chrono::seconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (server_.requests(kIngest).size() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  testing_support::TempDir home_;
  testing_support::HttpServer server_;
};

TEST_F(CloudForwardingRun, QueuedEventsArriveAfterStartAndAtStop) {
  leave_rows(8);
  const auto before = rows();
  server_.script(kIngest, {testing_support::Reply{.status = 200}});

  AgentProcess agent(options());
  ASSERT_TRUE(agent.wait_for("Cloud forwarder started\n")) << agent.output();
  // The first flush, 15 seconds after start, sends the five oldest rows.
  ASSERT_TRUE(agent.wait_for("Drained 5 offline queue entries", 60s)) << agent.output();
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait_exit(), 0) << agent.output();

  const std::string out = agent.output();
  EXPECT_NE(out.find("Drained 3 offline queue entries"), std::string::npos) << out;
  const auto stopped = out.find("Cloud forwarder stopped \u2014 {\"events_submitted\": ");
  ASSERT_NE(stopped, std::string::npos) << out;
  EXPECT_LT(stopped, out.find("Agent stopped (uptime: "));
  EXPECT_EQ(out.find(kToken), std::string::npos) << "the token is never printed";

  EXPECT_TRUE(rows().empty());
  // The monitors may report what else runs on this machine; the queued rows go one per POST,
  // oldest first, as they were stored.
  std::vector<testing_support::RecordedRequest> drained;
  for (const auto& r : server_.requests(kIngest)) {
    EXPECT_EQ(r.header("X-Device-Token"), kToken);
    if (r.body.find("\"type_name\": \"queued ") != std::string::npos) drained.push_back(r);
  }
  ASSERT_EQ(drained.size(), before.size());
  for (std::size_t i = 0; i < drained.size(); ++i) {
    EXPECT_EQ(drained[i].body, "{\"device_id\": " + common::json_text(platform::host_name()) +
                                   ", \"events\": " + before[i].payload + "}");
  }
}

TEST_F(CloudForwardingRun, AMonitorAlertReachesTheIngestEndpoint) {
  server_.script(kIngest, {testing_support::Reply{.status = 200}});
  testing_support::TempDir programs;
  auto miner = testing_support::copy_executable("/bin/sleep", programs / "xmrig");
  auto child = testing_support::ChildProcess::exec(miner, {"xmrig", "300"});
  auto o = options();
  o.env["HALVEX_MONITOR_INTERVAL"] = "1";
  AgentProcess agent(o);
  ASSERT_TRUE(agent.wait_for("Press Ctrl+C to stop.")) << agent.output();
  if (agent.output().find("process_monitor") == std::string::npos) {
    agent.signal(SIGTERM);
    agent.wait_exit();
    GTEST_SKIP() << "this build's runtime starts no process monitor yet";
  }
  ASSERT_TRUE(agent.wait_for("Suspicious process detected: xmrig")) << agent.output();
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait_exit(), 0) << agent.output();

  bool found = false;
  for (const auto& request : server_.requests(kIngest)) {
    const Json body = Json::parse(request.body);
    for (const auto& event : body["events"]) {
      if (event["type_name"] == "Suspicious process detected: xmrig") {
        found = true;
        EXPECT_EQ(event["source"], "process_monitor");
        EXPECT_EQ(event["device_id"], platform::host_name());
        EXPECT_FALSE(event.contains("raw_data"));
      }
    }
  }
  EXPECT_TRUE(found) << agent.output();
}

TEST_F(CloudForwardingRun, ADryRunWithATokenSendsNothing) {
  leave_rows(2);
  server_.script(kIngest, {testing_support::Reply{.status = 200}});
  auto o = options();
  o.args.push_back("--dry-run");
  AgentProcess agent(o);
  ASSERT_TRUE(agent.wait_for("Press Ctrl+C to stop.")) << agent.output();
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait_exit(), 0) << agent.output();
  EXPECT_EQ(agent.output().find("Cloud forwarder"), std::string::npos) << agent.output();
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(CloudForwardingRun, SigkillDuringASendLeavesTheQueueSoundAndTheNextRunDelivers) {
  leave_rows(8);
  const auto before = rows();
  // The first row goes through; the second hangs until the agent is killed.
  server_.script(kIngest, {testing_support::Reply{.status = 200},
                           testing_support::Reply{.status = 200, .delay = 120s}});

  {
    AgentProcess agent(options());
    ASSERT_TRUE(wait_for_requests(2, 60s)) << agent.output();
    agent.signal(SIGKILL);
    ASSERT_TRUE(agent.wait_exit().has_value());
  }

  {
    common::sqlite::Connection db(queue_path(), common::sqlite::OpenMode::ReadOnly);
    auto check = db.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.step());
    EXPECT_EQ(check.column_text(0), "ok");
  }
  // Every row is still there unchanged, or was delivered (answered 200) before the kill.
  const auto delivered = server_.requests(kIngest).front().body;
  auto after = rows();
  std::size_t at = 0;
  for (const Row& row : before) {
    if (at < after.size() && after[at].id == row.id) {
      EXPECT_EQ(after[at].payload, row.payload);
      ++at;
    } else {
      EXPECT_NE(delivered.find(row.payload), std::string::npos) << "row " << row.id << " lost";
    }
  }
  EXPECT_EQ(at, after.size()) << "no row appeared from nowhere";

  // The next run, with the cloud well again, delivers what is left: five rows at its first
  // flush, the rest at its stop.
  server_.script(kIngest, {testing_support::Reply{.status = 200}});
  const auto earlier = server_.requests(kIngest).size();
  AgentProcess again(options());
  ASSERT_TRUE(again.wait_for("Drained 5 offline queue entries", 60s)) << again.output();
  again.signal(SIGTERM);
  ASSERT_EQ(again.wait_exit(), 0) << again.output();
  EXPECT_TRUE(rows().empty()) << again.output();
  std::string received;
  const auto requests = server_.requests(kIngest);
  for (std::size_t i = earlier; i < requests.size(); ++i) received += requests[i].body;
  for (const Row& row : after) {
    EXPECT_NE(received.find(row.payload), std::string::npos) << "row " << row.id << " not sent";
  }
}

// The counters of the "Cloud forwarder stopped" line in `out`.
Json stopped_counters(const std::string& out) {
  const std::string prefix = "Cloud forwarder stopped \u2014 ";
  const auto at = out.rfind(prefix);
  if (at == std::string::npos) return Json();
  const auto begin = at + prefix.size();
  return Json::parse(out.substr(begin, out.find('\n', begin) - begin));
}

// A SIGTERM while the forwarder's thread is in the middle of a send the cloud does not take: in
// the back-off after a 503, inside a request the cloud holds, or in the back-off after a 307 that
// points elsewhere. The run ends within 15 seconds with status 0; the row that was on its way
// stays in the queue as it was, what the process monitor found meanwhile is queued too, the
// counters of the stop line match the queue, and the redirect's target never hears of the agent.
TEST_F(CloudForwardingRun, SigtermDuringAnOutageEndsInTimeAndLosesNothing) {
  testing_support::HttpServer elsewhere;
  elsewhere.script(kIngest, {testing_support::Reply{.status = 200}});
  struct Case {
    const char* name;
    testing_support::Reply reply;
    std::string in_backoff;  // the line that shows the thread waiting to try again
  };
  const std::vector<Case> cases = {
      {"503", testing_support::Reply{.status = 503},
       "Cloud API HTTP error 503 (attempt 1/5), retrying in 2.0s"},
      {"held", testing_support::Reply{.status = 200, .delay = 120s}, ""},
      {"307 elsewhere", testing_support::Reply::redirect(elsewhere.url(kIngest), 307),
       "Cloud API HTTP error 307 (attempt 1/5), retrying in 2.0s"},
  };
  testing_support::TempDir programs;
  auto miner = testing_support::copy_executable("/bin/sleep", programs / "xmrig");
  auto child = testing_support::ChildProcess::exec(miner, {"xmrig", "600"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_.path() / ".halvexcybersecurity");
    leave_rows(1);
    const auto before = rows();
    server_.script(kIngest, {c.reply});
    const auto earlier = server_.requests(kIngest).size();
    auto o = options();
    o.env["HALVEX_MONITOR_INTERVAL"] = "1";
    AgentProcess agent(o);
    ASSERT_TRUE(wait_for_requests(earlier + 1, 60s)) << agent.output();
    if (!c.in_backoff.empty()) {
      ASSERT_TRUE(agent.wait_for(c.in_backoff)) << agent.output();
    } else {
      std::this_thread::sleep_for(500ms);
    }
    const bool monitored = agent.output().find("process_monitor") != std::string::npos;

    const auto signalled = std::chrono::steady_clock::now();
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.wait_exit(30s), 0) << agent.output();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 15s) << agent.output();
    EXPECT_EQ(server_.requests(kIngest).size(), earlier + 1) << "no attempt after the stop";
    EXPECT_TRUE(elsewhere.requests().empty()) << "the token followed the redirect";

    const std::string out = agent.output();
    EXPECT_NE(out.find("Stop interrupted forwarding of "), std::string::npos) << out;
    EXPECT_EQ(out.find(kToken), std::string::npos) << "the token is never printed";
    const Json counters = stopped_counters(out);
    ASSERT_TRUE(counters.is_object()) << out;

    // The row from before is there as it was; every other row is what this run queued.
    const auto after = rows();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0].id, before[0].id);
    EXPECT_EQ(after[0].payload, before[0].payload);
    std::size_t queued = 0;
    bool miner_queued = false;
    for (std::size_t i = 1; i < after.size(); ++i) {
      queued += Json::parse(after[i].payload).size();
      miner_queued = miner_queued || after[i].payload.find("Suspicious process detected: xmrig") !=
                                         std::string::npos;
    }
    EXPECT_EQ(counters["events_queued_offline"], queued) << out;
    EXPECT_EQ(counters["events_forwarded"], 0) << out;
    EXPECT_EQ(counters["batches_failed"], 1) << out;
    EXPECT_GE(counters["events_failed"].get<int>(), 1) << out;
    if (monitored) {
      EXPECT_TRUE(miner_queued) << out;
    }
  }
}

}  // namespace
