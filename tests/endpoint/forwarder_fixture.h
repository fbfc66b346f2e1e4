// What the forwarder and offline-queue tests share: a loopback cloud service, a forwarder whose
// clock and back-off sleep are the test's, a captured log, and readers for the queue file.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "common/sqlite.h"
#include "endpoint/cloud/forwarder.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace forwarder_test {

using endpoint::cloud::CloudForwarder;
using endpoint::cloud::ForwarderConfig;
using endpoint::cloud::ForwarderOptions;
using endpoint::ocsf::CategoryUID;
using endpoint::ocsf::SecurityEvent;
using endpoint::ocsf::SeverityID;
using Json = nlohmann::ordered_json;
using Level = common::logging::Level;

// The device token in every fixture config; the log tests search each record for this exact text.
inline constexpr const char* kToken = "tok-5ecret-d3v1ce-t0ken";
// Logger name that `messages` and `records` filter on.
inline constexpr const char* kLogger = "endpoint.cloud.forwarder";
// Ingest path the scripted servers answer on and the readers below collect from.
inline constexpr const char* kIngest = "/api/v1/ingest";
// Starting value of the fake clock. A fake sleep advances it, so a success after sleeps of 2 and 4
// stamps last_success_time at kStart + 6.
inline constexpr double kStart = 1700000000.0;

// The forwarder's wall clock and its back-off sleep: a sleep is recorded and moves the clock.
struct FakeTime {
  // The `now` callback reads it and the `sleep` callback advances it, possibly on the forwarder's
  // own thread, so it is atomic.
  std::atomic<double> now{kStart};
  // Guards `sleeps`; it is mutable so the const reader can lock it.
  mutable std::mutex mutex;
  // Each back-off length in seconds, in call order; tests compare the whole list against a case's
  // expected one.
  std::vector<double> sleeps;

  // Returns a copy taken under the lock, so a test can compare it while the forwarder may still
  // append.
  std::vector<double> recorded_sleeps() const {
    std::lock_guard lock(mutex);
    return sleeps;
  }
  // The callbacks capture `this`, so this FakeTime must outlive every forwarder built from these
  // options.
  ForwarderOptions options() {
    ForwarderOptions o;
    o.now = [this] { return now.load(); };
    // A recorded sleep returns at once but moves the clock by the same amount, so back-off costs
    // no real time while timestamps still advance.
    o.sleep = [this](double seconds) {
      {
        std::lock_guard lock(mutex);
        sleeps.push_back(seconds);
      }
      now.store(now.load() + seconds);
    };
    o.first_flush_delay = 0.05;
    // A reply delayed by 8 s exceeds this 2 s limit; that is how the read time-out case is
    // produced.
    o.http_timeout = std::chrono::seconds(2);
    return o;
  }
};

// The title becomes the event's type_name, which `posted_titles` reads back. Severity is HIGH
// unless given, so the forwarder keeps the event.
inline SecurityEvent event(std::string title, SeverityID severity = SeverityID::HIGH) {
  SecurityEvent e(CategoryUID::SYSTEM_ACTIVITY, severity, std::move(title));
  e.message = "message of " + e.type_name;
  e.source = "process_monitor";
  e.time = 1700000123.25;
  return e;
}

// A reply with only a status; its other fields keep their defaults.
inline testing_support::Reply answer(int status) { return testing_support::Reply{.status = status}; }

// A port on 127.0.0.1 where nothing listens.
inline int closed_port() {
  // The socket is bound to port 0 and never listens, so the kernel picks a free port. Closing it
  // frees the port, and a connection to it is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

struct QueueRow {
  std::int64_t id;
  double queued_at;
  std::string payload;
  std::int64_t attempts;
};

// Opened read-only. Rows come back in id order, which is insertion order, so rows[0] is the oldest
// row.
inline std::vector<QueueRow> queue_rows(const std::filesystem::path& db_path) {
  common::sqlite::Connection db(db_path, common::sqlite::OpenMode::ReadOnly);
  auto q = db.prepare("SELECT id, queued_at, payload, attempts FROM cloud_queue ORDER BY id");
  std::vector<QueueRow> rows;
  while (q.step()) {
    rows.push_back({q.column_int64(0), q.column_double(1), q.column_text(2), q.column_int64(3)});
  }
  return rows;
}

// Writes a row the way an earlier run would have left it.
inline void put_row(const std::filesystem::path& db_path, double queued_at,
                    const std::string& payload) {
  // The INSERT sets only queued_at and payload, so id and attempts take the table's defaults.
  // cloud_queue must already exist; every caller builds a CloudForwarder on this path first.
  common::sqlite::Connection db(db_path);
  db.prepare("INSERT INTO cloud_queue (queued_at, payload) VALUES (?, ?)")
      .bind(1, queued_at)
      .bind(2, std::string_view(payload))
      .run();
}

// The events of every request to the ingest path, in arrival order.
inline std::vector<Json> posted_batches(const testing_support::HttpServer& server) {
  std::vector<Json> out;
  // Each body is parsed whole; a body that is not JSON throws and fails the test.
  for (const auto& r : server.requests(kIngest)) out.push_back(Json::parse(r.body));
  return out;
}

// Flattens the batches into type_name values, in arrival order and then in order within each
// batch.
inline std::vector<std::string> posted_titles(const testing_support::HttpServer& server) {
  std::vector<std::string> titles;
  for (const auto& batch : posted_batches(server)) {
    for (const auto& e : batch["events"]) titles.push_back(e["type_name"].get<std::string>());
  }
  return titles;
}

class ForwarderTest : public ::testing::Test {
 protected:
  ForwarderConfig config(std::string api_url = {}) {
    ForwarderConfig c;
    // An empty argument means the fixture server's base URL; tests pass a URL to aim elsewhere or
    // at an unusable one.
    c.api_url = api_url.empty() ? server_.url("") : std::move(api_url);
    c.device_token = kToken;
    c.device_id = "device-7";
    c.offline_db_path = db_path();
    return c;
  }
  std::unique_ptr<CloudForwarder> make(ForwarderConfig c) {
    return std::make_unique<CloudForwarder>(std::move(c), time_.options());
  }
  std::unique_ptr<CloudForwarder> make() { return make(config()); }

  std::filesystem::path db_path() const { return dir_ / "data" / "cloud_queue.db"; }

  // Messages of the forwarder's records at `level` or above.
  std::vector<std::string> messages(Level at_least = Level::DEBUG) const {
    std::vector<std::string> out;
    for (const auto& r : logs_.records_of(kLogger)) {
      if (r.level >= at_least) out.push_back(r.message);
    }
    return out;
  }
  std::vector<halvex_test::CapturedRecord> records() const { return logs_.records_of(kLogger); }

  // Destroyed in reverse order of declaration: the server first and the temp dir last. Forwarders
  // that are locals of a test body are already gone by then.
  testing_support::TempDir dir_;
  halvex_test::LogCapture logs_;
  FakeTime time_;
  testing_support::HttpServer server_;
};

}  // namespace forwarder_test
