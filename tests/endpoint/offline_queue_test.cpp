// The offline queue "cloud_queue.db": its table, what a failed chunk leaves in it, and the drain
// that sends it later, oldest first and five rows at a time, against a loopback cloud service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "tests/endpoint/forwarder_fixture.h"

namespace forwarder_test {
namespace {

constexpr double kDay = 86400.0;

// Payload of a row made by hand: `n` small events titled "<tag>-<i>".
std::string payload(const std::string& tag, int n) {
  Json events = Json::array();
  for (int i = 0; i < n; ++i) {
    events.push_back(Json{{"type_name", tag + "-" + std::to_string(i)}, {"device_id", "d"}});
  }
  return common::json_text(events);
}

void break_file(const std::filesystem::path& path) {
  std::filesystem::remove(path);
  std::ofstream(path) << std::string(4096, 'x');
}

class OfflineQueueTest : public ForwarderTest {
 protected:
  std::vector<std::string> info_lines() const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      if (r.level == Level::INFO) out.push_back(r.message);
    }
    return out;
  }
};

TEST_F(OfflineQueueTest, ConstructionMakesTheDirectoryTableAndIndex) {
  auto forwarder = make();
  common::sqlite::Connection db(db_path(), common::sqlite::OpenMode::ReadOnly);
  auto q = db.prepare("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  std::map<std::string, std::string> schema;
  while (q.step()) schema[q.column_text(1)] = q.column_text(2);
  ASSERT_TRUE(schema.count("cloud_queue"));
  EXPECT_NE(schema["cloud_queue"].find("id INTEGER PRIMARY KEY AUTOINCREMENT"), std::string::npos);
  EXPECT_NE(schema["cloud_queue"].find("queued_at REAL NOT NULL"), std::string::npos);
  EXPECT_NE(schema["cloud_queue"].find("payload TEXT NOT NULL"), std::string::npos);
  EXPECT_NE(schema["cloud_queue"].find("attempts INTEGER DEFAULT 0"), std::string::npos);
  ASSERT_TRUE(schema.count("idx_cloud_queue_queued_at"));
  EXPECT_NE(schema["idx_cloud_queue_queued_at"].find("(queued_at)"), std::string::npos);

  // A queue that cannot be made fails the construction.
  break_file(dir_ / "plain-file");
  auto c = config();
  c.offline_db_path = dir_ / "plain-file" / "cloud_queue.db";
  EXPECT_ANY_THROW(CloudForwarder(c, time_.options()));
  c.offline_db_path = dir_ / "plain-file";
  EXPECT_ANY_THROW(CloudForwarder(c, time_.options()));
}

TEST_F(OfflineQueueTest, EnqueueWritesOneRowPerChunk) {
  auto forwarder = make();
  const auto before = records().size();
  forwarder->enqueue_offline({});
  EXPECT_TRUE(queue_rows(db_path()).empty());
  EXPECT_EQ(records().size(), before) << "an empty chunk writes and logs nothing";

  std::vector<Json> chunk;
  for (const char* t : {"a", "b", "c"}) chunk.push_back(forwarder->strip_event(event(t)));
  time_.now = kStart + 0.625;
  forwarder->enqueue_offline(chunk);
  auto rows = queue_rows(db_path());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].queued_at, kStart + 0.625);
  EXPECT_EQ(rows[0].attempts, 0);
  EXPECT_EQ(rows[0].payload, common::json_text(Json(chunk)));
  EXPECT_EQ(forwarder->stats.events_queued_offline, 3);
  EXPECT_EQ(info_lines().back(), "Queued 3 events offline for later forwarding");
  EXPECT_FALSE(forwarder->offline_queue_empty());
}

TEST_F(OfflineQueueTest, AnUnwritableQueueLosesOnlyThatChunk) {
  server_.script(kIngest,
                 {answer(503), answer(503), answer(503), answer(503), answer(503), answer(200)});
  auto c = config();
  c.max_batch_size = 1;
  auto forwarder = make(c);
  break_file(db_path());
  EXPECT_TRUE(forwarder->offline_queue_empty()) << "an unreadable queue counts as empty";

  forwarder->submit(event("lost"));
  forwarder->submit(event("still sent"));
  forwarder->flush();
  EXPECT_EQ(posted_titles(server_).back(), "still sent") << "the flush went on";
  EXPECT_EQ(forwarder->stats.events_queued_offline, 0);
  bool logged = false;
  for (const auto& r : records()) {
    logged = logged || (r.level == Level::ERROR && r.message == "Failed to write to offline queue");
    EXPECT_NE(r.message, "Queued 1 events offline for later forwarding");
  }
  EXPECT_TRUE(logged);

  // Removed while running: the next failed chunk makes the table again.
  std::filesystem::remove(db_path());
  server_.script(kIngest, {answer(400)});
  forwarder->submit(event("kept"));
  forwarder->flush();
  ASSERT_EQ(queue_rows(db_path()).size(), 1u);
}

TEST_F(OfflineQueueTest, DrainDeletesOldAndUndecodableRowsAndSendsTheRest) {
  server_.script(kIngest, {answer(200)});
  auto forwarder = make();
  const double cutoff = kStart - 7 * kDay;
  put_row(db_path(), cutoff - 1, payload("too-old", 1));
  put_row(db_path(), cutoff, payload("at-cutoff", 1));
  put_row(db_path(), kStart - 6 * kDay, payload("six-days", 2));
  put_row(db_path(), kStart - 5 * kDay, "not json {");
  put_row(db_path(), kStart - 4 * kDay, "{\"not\": \"a list\"}");

  // Nothing new to send: the flush goes straight to the drain, with no live POST.
  forwarder->flush();
  EXPECT_EQ(posted_titles(server_),
            (std::vector<std::string>{"at-cutoff-0", "six-days-0", "six-days-1"}));
  EXPECT_TRUE(queue_rows(db_path()).empty());
  EXPECT_EQ(info_lines().back(), "Drained 4 offline queue entries") << "undecodable rows count";
  EXPECT_EQ(forwarder->stats.events_drained_offline, 3);
  EXPECT_EQ(forwarder->stats.events_forwarded, 3);
}

TEST_F(OfflineQueueTest, DrainSendsTheFiveOldestRowsPerFlushUnchanged) {
  server_.script(kIngest, {answer(200)});
  auto forwarder = make();
  // Queued out of id order: the oldest by time goes first.
  std::vector<std::string> payloads;
  for (int i = 0; i < 8; ++i) {
    payloads.push_back(payload("row" + std::to_string(i), 2));
    put_row(db_path(), kStart - 1000 + (i % 2 ? 500 : 0) + i, payloads.back());
  }
  forwarder->flush();
  auto requests = server_.requests(kIngest);
  ASSERT_EQ(requests.size(), 5u);
  const int first_five[] = {0, 2, 4, 6, 1};
  for (int i = 0; i < 5; ++i) {
    // The stored events go out as they stand, in one POST per row.
    EXPECT_EQ(requests[i].body,
              "{\"device_id\": \"device-7\", \"events\": " + payloads[first_five[i]] + "}");
  }
  EXPECT_EQ(queue_rows(db_path()).size(), 3u);
  EXPECT_EQ(info_lines().back(), "Drained 5 offline queue entries");

  forwarder->flush();
  EXPECT_EQ(server_.requests(kIngest).size(), 8u);
  EXPECT_TRUE(queue_rows(db_path()).empty());
  EXPECT_EQ(forwarder->stats.events_drained_offline, 16);
}

TEST_F(OfflineQueueTest, AFailedRowStopsTheDrainAndStaysUnchanged) {
  server_.script(kIngest, {answer(200), answer(503)});
  auto forwarder = make();
  for (int i = 0; i < 5; ++i) put_row(db_path(), kStart - 100 + i, payload(std::to_string(i), 1));
  const auto before = queue_rows(db_path());
  forwarder->flush();

  EXPECT_EQ(server_.requests(kIngest).size(), 6u) << "one, then five attempts at the second row";
  auto rows = queue_rows(db_path());
  ASSERT_EQ(rows.size(), 4u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].id, before[i + 1].id);
    EXPECT_EQ(rows[i].queued_at, before[i + 1].queued_at);
    EXPECT_EQ(rows[i].payload, before[i + 1].payload);
  }
  EXPECT_EQ(info_lines().back(), "Drained 1 offline queue entries");
  EXPECT_EQ(forwarder->stats.events_queued_offline, 0) << "a drain writes no new row";

  // A row the cloud keeps asking to send later stays at the head until it is seven days old.
  server_.script(kIngest, {answer(429), answer(200)});
  forwarder->flush();
  EXPECT_EQ(queue_rows(db_path()).size(), 4u);
  time_.now = kStart - 100 + 1 + 7 * kDay + 0.5;
  forwarder->flush();
  EXPECT_EQ(posted_titles(server_).back(), "4-0");
  EXPECT_TRUE(queue_rows(db_path()).empty());
}

// A row the cloud refuses for good is deleted, with one WARNING, so the rows behind it go; a
// refusal that means "later" (408, 429) or a server error ends the drain with the row at the head.
TEST_F(OfflineQueueTest, APoisonRowIsDroppedAndTheRowsBehindItDrain) {
  struct Case {
    int status;
    bool dropped;
  };
  const std::vector<Case> cases = {{400, true},  {401, true}, {403, true},  {404, true},
                                   {413, true},  {422, true}, {408, false}, {429, false},
                                   {500, false}, {503, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    testing_support::TempDir dir;
    testing_support::HttpServer server;
    // The poison row is refused (a 5xx at each of its five attempts), what follows is taken.
    std::vector<testing_support::Reply> replies(c.status < 500 ? 1 : 5, answer(c.status));
    replies.push_back(answer(200));
    server.script(kIngest, replies);
    halvex_test::LogCapture logs;
    auto cfg = config(server.url(""));
    cfg.offline_db_path = dir / "q.db";
    CloudForwarder forwarder(cfg, time_.options());
    put_row(cfg.offline_db_path, kStart - 20, payload("poison", 3));
    put_row(cfg.offline_db_path, kStart - 10, payload("good", 2));
    const auto before = queue_rows(cfg.offline_db_path);
    forwarder.flush();

    std::vector<std::string> warnings;
    for (const auto& r : logs.records_of(kLogger)) {
      if (r.level == Level::WARNING && r.message.rfind("Dropped offline queue entry", 0) == 0)
        warnings.push_back(r.message);
    }
    const auto rows = queue_rows(cfg.offline_db_path);
    if (c.dropped) {
      EXPECT_TRUE(rows.empty());
      EXPECT_EQ(posted_titles(server).back(), "good-1");
      EXPECT_EQ(warnings,
                (std::vector<std::string>{
                    "Dropped offline queue entry " + std::to_string(before[0].id) +
                    " (3 events): rejected by the cloud (HTTP " + std::to_string(c.status) + ")"}));
      EXPECT_EQ(forwarder.stats.events_drained_offline, 2);
      EXPECT_EQ(forwarder.stats.events_failed, 3);
    } else {
      ASSERT_EQ(rows.size(), 2u);
      EXPECT_EQ(rows[0].payload, before[0].payload);
      EXPECT_EQ(rows[0].queued_at, before[0].queued_at);
      EXPECT_TRUE(warnings.empty());
      for (const auto& title : posted_titles(server)) EXPECT_EQ(title.rfind("poison", 0), 0u);
      EXPECT_EQ(forwarder.stats.events_drained_offline, 0);
    }
  }
}

TEST_F(OfflineQueueTest, AFailedLiveChunkMeansNoDrainThatFlush) {
  server_.script(kIngest, {answer(400), answer(200)});
  auto forwarder = make();
  put_row(db_path(), kStart - 10, payload("old", 1));
  forwarder->submit(event("new"));
  forwarder->flush();
  EXPECT_EQ(server_.requests(kIngest).size(), 1u);
  EXPECT_EQ(queue_rows(db_path()).size(), 2u);

  // The next flush with nothing failing drains both, oldest first.
  forwarder->flush();
  EXPECT_EQ(posted_titles(server_), (std::vector<std::string>{"new", "old-0", "new"}));
  EXPECT_TRUE(queue_rows(db_path()).empty());
}

// An outage and a recovery, with a restart in between: everything submitted arrives at least
// once, nothing is lost, and what was queued arrives unchanged and oldest first.
TEST_F(OfflineQueueTest, AnOutageAndARecoveryAcrossARestartLoseNothing) {
  server_.script(kIngest, {answer(503)});
  auto c = config();
  c.max_batch_size = 4;
  std::vector<std::string> submitted;
  {
    auto forwarder = make(c);
    for (int flush = 0; flush < 4; ++flush) {
      for (int i = 0; i < 6; ++i) {
        submitted.push_back("f" + std::to_string(flush) + "-" + std::to_string(i));
        forwarder->submit(event(submitted.back()));
      }
      forwarder->flush();
      time_.now = time_.now + 300;
    }
    EXPECT_EQ(forwarder->stats.events_queued_offline, 24);
  }
  const auto queued = queue_rows(db_path());
  ASSERT_EQ(queued.size(), 8u) << "two chunks per flush";

  // The service comes back; a new process takes over the same queue.
  const auto during_outage = server_.requests(kIngest).size();
  server_.script(kIngest, {answer(200)});
  auto forwarder = make(c);
  forwarder->submit(event("after"));
  submitted.push_back("after");
  forwarder->flush();
  EXPECT_EQ(queue_rows(db_path()).size(), 3u);
  forwarder->flush();
  EXPECT_TRUE(queue_rows(db_path()).empty());
  forwarder->flush();
  EXPECT_EQ(server_.requests(kIngest).size(), during_outage + 1 + 8)
      << "one live POST and one per row, nothing more";

  auto requests = server_.requests(kIngest);
  for (std::size_t i = 0; i < queued.size(); ++i) {
    EXPECT_EQ(requests[during_outage + 1 + i].body,
              "{\"device_id\": \"device-7\", \"events\": " + queued[i].payload + "}")
        << "row " << i;
  }
  std::set<std::string> received;
  for (std::size_t i = during_outage; i < requests.size(); ++i) {
    const Json batch = Json::parse(requests[i].body);
    for (const auto& e : batch["events"]) received.insert(e["type_name"].get<std::string>());
  }
  for (const auto& t : submitted) EXPECT_TRUE(received.count(t)) << t << " was lost";
}

// A process killed at any moment, in the middle of a write too, leaves a sound queue that holds
// every row whose write had returned. Each child writes rows as fast as it can and reports each
// one after its write; the test kills it after a few reports, at varying moments.
TEST(OfflineQueueDurability, KillNineAtAnyMomentKeepsEveryCommittedRow) {
  testing_support::TempDir dir;
  const auto db = dir / "data" / "cloud_queue.db";
  ForwarderConfig cfg;
  cfg.api_url = "http://127.0.0.1:9";
  cfg.device_token = kToken;
  cfg.device_id = "device-7";
  cfg.offline_db_path = db;
  std::vector<std::string> committed;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      try {
        CloudForwarder forwarder(cfg);
        for (int i = 0;; ++i) {
          forwarder.enqueue_offline(
              {Json{{"type_name", std::to_string(round) + "." + std::to_string(i)}}});
          if (::write(fds[1], &i, sizeof i) != sizeof i) break;
        }
      } catch (...) {
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    int reported = -1;
    const int wanted = 1 + round * 3;
    while (reported + 1 < wanted && ::read(fds[0], &reported, sizeof reported) == sizeof reported) {
    }
    // Somewhere inside a later write, or between two.
    std::this_thread::sleep_for(std::chrono::microseconds(round * 700));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    int last = reported;
    while (::read(fds[0], &last, sizeof last) == sizeof last) reported = last;
    ::close(fds[0]);
    ASSERT_GE(reported + 1, wanted);
    for (int i = 0; i <= reported; ++i) {
      committed.push_back(std::to_string(round) + "." + std::to_string(i));
    }

    // Read-write, as the next run opens it: a kill inside a write leaves a hot journal that only
    // a writer may roll back.
    common::sqlite::Connection check_db(db, common::sqlite::OpenMode::ReadWrite);
    auto check = check_db.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.step());
    EXPECT_EQ(check.column_text(0), "ok");
  }
  std::set<std::string> stored;
  for (const auto& row : queue_rows(db)) {
    const Json events = Json::parse(row.payload);
    ASSERT_EQ(events.size(), 1u);
    stored.insert(events[0]["type_name"].get<std::string>());
  }
  for (const auto& title : committed) EXPECT_TRUE(stored.count(title)) << title << " was lost";
}

}  // namespace
}  // namespace forwarder_test
