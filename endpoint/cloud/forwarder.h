// The cloud forwarder: carries SecurityEvents from the agent to the cloud ingest endpoint
// "/api/v1/ingest", and its offline queue "cloud_queue.db" for what could not be delivered.
//
// Producers hand events over with `submit`, which only appends under a short lock. The thread
// "cloud-forwarder" flushes 15 seconds after `start` and then `batch_interval` seconds after the
// end of each flush: it drops events below `min_severity`, strips their raw data and all but five
// keys of each observable, cuts the rest into chunks of at most `max_batch_size` events and posts
// each chunk with up to 5 attempts, waiting 2, 4, 8 and 16 seconds between them. A chunk that is
// not delivered goes to the offline queue, which is drained (at most 5 rows, oldest first) after
// a flush in which no chunk failed; rows older than 7 days are deleted unsent, and a row the
// cloud refuses for good (a 4xx other than 408 and 429) is deleted with a WARNING so that the
// rows behind it can go.
//
// Nothing is lost on the way out. A stop request ends the back-off waits and abandons a request
// in flight at once; the chunk that was on its way, and every chunk of that flush not yet sent,
// is written to the offline queue. The final flush of `stop` makes one attempt per chunk within
// the stop's time limit (none when the stop had to cut a send short), so `stop` returns within
// about that limit whatever the cloud does, and queues what it could not deliver. The queue is
// SQLite with a rollback journal and one committed transaction per write: a process killed at any
// moment leaves every committed row intact. Events submitted with a receipt are reported to the
// delivery listener once delivered, queued or filtered out, so that the producer can tell which
// of them a kill would still lose.
//
// The device token is a bearer credential. It never appears in a log line or an exception text
// (the log shows only the base URL), it is only sent over HTTPS or over plain HTTP to a loopback
// host (a base URL that would send it in the clear elsewhere is refused at every send, and the
// events stay queued), and it never follows a redirect: a 3xx answer is an HTTP error status.
//
// Threads:
// - `submit` and `enabled`: any thread (the alert flush worker, the loop's finding delivery).
// - `start`, `stop` and `stop_offline`: the runtime's loop thread (or a test); `stop` runs the
//   final flush on the calling thread.
// - flushes: the "cloud-forwarder" thread, and the caller of `stop`. If `stop` gave up waiting for
//   the thread (stuck in the file system, say), the two flushes run at once on disjoint buffer
//   contents; each queue operation opens its own database connection, so they meet only in
//   SQLite's locking.
// - `stats`: atomic counters (and one small lock for `last_error`), changed by whichever thread
//   flushes or submits; `snapshot` may be called from any thread.
// The buffer lock guards only the buffer and is held only for the append and the swap; the
// lifecycle lock guards only the thread handle, the listener lock only the delivery listener. No
// I/O happens under any of them, and no code holds two.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/logging.h"
#include "endpoint/config.h"
#include "endpoint/ocsf/events.h"

namespace endpoint::cloud {

inline constexpr int BATCH_INTERVAL_SECONDS = 300;
inline constexpr int MAX_BATCH_SIZE = 500;
inline constexpr int MAX_OFFLINE_AGE_DAYS = 7;
inline constexpr int MAX_RETRY_ATTEMPTS = 5;
inline constexpr double INITIAL_BACKOFF_SECONDS = 2.0;
inline constexpr int HTTP_TIMEOUT_SECONDS = 30;
// A wait between attempts never exceeds this (with 5 attempts it is never reached).
inline constexpr double MAX_BACKOFF_SECONDS = 60.0;
// The first flush comes this long after `start`.
inline constexpr double FIRST_FLUSH_DELAY_SECONDS = 15.0;
// `stop` waits this long for the thread unless told otherwise.
inline constexpr double STOP_TIMEOUT_SECONDS = 10.0;
// Events waiting for a flush; beyond this the oldest are dropped, with one WARNING per flush.
inline constexpr std::size_t MAX_BUFFERED_EVENTS = 100000;
// Rows resent by one drain.
inline constexpr int DRAIN_BATCH_ROWS = 5;
inline constexpr std::string_view INGEST_PATH = "/api/v1/ingest";
inline constexpr std::string_view FORWARDER_USER_AGENT = "HalvexSecurity/1.0";

// The forwarder's tunables. Build it with `resolve`, which fills what was left empty from the
// endpoint settings; a `CloudForwarder` takes the record as it is given.
struct ForwarderConfig {
  std::string api_url;                          // base URL; empty: the endpoint setting API_URL
  std::string device_token;                     // empty: the endpoint setting DEVICE_TOKEN
  std::string device_id;                        // empty: the endpoint setting DEVICE_ID
  int batch_interval = BATCH_INTERVAL_SECONDS;  // seconds between flushes
  int max_batch_size = MAX_BATCH_SIZE;          // events per POST
  std::filesystem::path offline_db_path;        // empty: DATA_DIR / "cloud_queue.db"
  int min_severity = static_cast<int>(ocsf::SeverityID::LOW);
};

// `given` with each of api_url, device_token and device_id that is empty replaced by API_URL,
// DEVICE_TOKEN and DEVICE_ID of `settings`, and an empty offline_db_path by
// DATA_DIR / "cloud_queue.db".
ForwarderConfig resolve(ForwarderConfig given, const Settings& settings, const Paths& paths);
// The same with the process's endpoint settings (which also sets up the endpoint logging, so it
// must first run after the runtime has exported its settings to the environment).
ForwarderConfig resolve(ForwarderConfig given = {});

// Counters for observability. Every change is atomic; `snapshot` reads each field once.
class ForwarderStats {
 public:
  std::atomic<std::int64_t> events_submitted{0};
  std::atomic<std::int64_t> events_filtered{0};
  std::atomic<std::int64_t> events_forwarded{0};
  std::atomic<std::int64_t> events_failed{0};
  std::atomic<std::int64_t> events_queued_offline{0};
  std::atomic<std::int64_t> events_drained_offline{0};
  std::atomic<std::int64_t> batches_sent{0};
  std::atomic<std::int64_t> batches_failed{0};
  std::atomic<double> last_success_time{0.0};  // seconds since the epoch; 0.0 until a success

  std::string last_error() const;
  void set_last_error(std::string text);

  // The ten counters under their names, in declaration order, last_error last.
  nlohmann::ordered_json snapshot() const;

 private:
  mutable std::mutex error_mutex_;
  std::string last_error_;  // guarded by error_mutex_
};

// What a forwarder takes from its surroundings besides its config: the clock and the waits, and
// the buffer's bound. The defaults are the real ones; tests replace the clock and the sleep so
// that back-off and batch timings need no real waiting.
struct ForwarderOptions {
  // Wall-clock seconds since the epoch: queuing times, the age cut-off, `last_success_time`.
  std::function<double()> now = ocsf::wall_clock_now;
  // The wait between two attempts of a send. Empty: a wait on the stop signal, which a stop
  // request ends at once. A replacement returns when it likes; the stop signal is checked after.
  std::function<void(double seconds)> sleep;
  double first_flush_delay = FIRST_FLUSH_DELAY_SECONDS;
  // Each POST: the longest wait for the connection, and the longest silence once connected.
  std::chrono::milliseconds http_timeout = std::chrono::seconds(HTTP_TIMEOUT_SECONDS);
  std::size_t max_buffered_events = MAX_BUFFERED_EVENTS;
};

class CloudForwarder {
 public:
  // Creates the directory of the offline queue and its table and index; throws when either
  // cannot be made. Without a device token logs one WARNING and is not `enabled`.
  explicit CloudForwarder(ForwarderConfig config, ForwarderOptions options = {});
  // With `resolve()`.
  CloudForwarder();
  // Stops the thread (its wait or its request ends at once, its chunk goes to the queue) and
  // waits for it to end. (The process's forwarder is never destroyed.)
  ~CloudForwarder();
  CloudForwarder(const CloudForwarder&) = delete;
  CloudForwarder& operator=(const CloudForwarder&) = delete;

  // Starts the "cloud-forwarder" thread, unless one is alive or there is no device token (each
  // case logs why and changes nothing).
  void start();

  // Sets the stop signal, which ends the thread's waits and abandons its request in flight (the
  // chunks it had not delivered go to the offline queue), waits for the thread, then flushes once
  // more on the calling thread (also when the thread did not end, or never ran) and logs the
  // counters. Waiting and the final flush share `timeout` seconds: the final flush makes one
  // attempt per chunk, abandons a request still open when the time is up and queues every chunk
  // it did not deliver; when the stop cut a send of the thread short, it sends nothing and queues
  // the buffer. A thread that did not end is left to finish; the next `start` starts a new one
  // only once it has ended.
  void stop(double timeout = STOP_TIMEOUT_SECONDS);

  // For a process about to replace itself: stops the thread as `stop` does (waits and requests
  // in flight end, its undelivered chunks are queued), then writes the buffer to the offline
  // queue with no network call, and logs the same counters line. Safe when never started.
  void stop_offline(double timeout = STOP_TIMEOUT_SECONDS);

  // True when the device token is not empty: producers build events only then.
  bool enabled() const { return !config_.device_token.empty(); }

  // Takes the event into the buffer; never blocks on I/O. All severities are taken. A non-empty
  // `receipt` (the alert manager passes the alert id) is handed to the delivery listener once the
  // event no longer lives only in memory.
  void submit(ocsf::SecurityEvent event, std::string receipt = {});

  // Told the receipts of submitted events once each is settled: delivered, written to the offline
  // queue (committed), or dropped by the severity filter. An event lost from memory (a kill, a
  // full buffer, a queue that cannot be written) is never settled. Called on the thread that
  // flushes, never under a lock of the forwarder; a failure of the listener is logged at DEBUG.
  // Any thread; the listener must stay callable until the process ends (a thread abandoned by
  // `stop` may still flush).
  using DeliveryListener = std::function<void(const std::vector<std::string>& receipts)>;
  void set_delivery_listener(DeliveryListener listener);

  const ForwarderConfig& config() const { return config_; }
  ForwarderStats stats;

  // Whether the thread is alive now.
  bool running() const;

  // Events submitted and not yet taken by a flush. Any thread.
  std::size_t buffered() const;

  // Internal steps, public for the tests and the benchmark.

  // Takes the buffer and sends or queues it; then drains the queue if nothing failed. A stop
  // request ends it early, with what it had not delivered in the queue.
  void flush();
  // The event's JSON form without "raw_data", observables cut to their five cloud keys, an empty
  // "device_id" filled with the configured one.
  nlohmann::ordered_json strip_event(const ocsf::SecurityEvent& event) const;
  // Posts one chunk of stripped events with its attempts and waits; true when delivered.
  bool send_batch(const std::vector<nlohmann::ordered_json>& events);

  // The offline queue. Each operation opens its own connection and closes it before returning.
  void init_offline_db();
  void enqueue_offline(const std::vector<nlohmann::ordered_json>& events);
  bool offline_queue_empty();
  void drain_offline_queue();

 private:
  // A chunk ready to go: the events written once as one JSON array, and their count.
  struct Chunk {
    std::string events_text;
    std::size_t size = 0;
    // The payload's device id when no device id is configured: the first event's "device_id"
    // value, or "unknown" when it has none.
    nlohmann::ordered_json fallback_device_id;
  };
  static Chunk make_chunk(const nlohmann::ordered_json* first, std::size_t count);

  using SteadyTime = std::chrono::steady_clock::time_point;
  // How far one flush may go. The thread's flushes send until the stop signal; the final flush of
  // `stop`, which runs with the signal set, sends until the stop's deadline; the one of
  // `stop_offline` sends nothing.
  struct Budget {
    std::optional<SteadyTime> deadline;
    bool offline_only = false;
  };
  // True when a send under `budget` must not start, or must be abandoned.
  bool exhausted(const Budget& budget) const;

  enum class SendOutcome {
    Delivered,
    Rejected,     // a 4xx answer: no further attempt
    Failed,       // five attempts without delivery (or a URL the token may not go to)
    Interrupted,  // the budget ran out: a stop request, or the stop's deadline
  };
  struct SendResult {
    SendOutcome outcome;
    int status = 0;  // the last HTTP status received, 0 when none
  };
  SendResult send_chunk(const Chunk& chunk, const Budget& budget);
  // Waits between two attempts; false when the wait was cut short by a stop or the budget.
  bool backoff_wait(double seconds, const Budget& budget);
  void flush_within(const Budget& budget);
  void drain_within(const Budget& budget);
  // Counts a chunk that was not delivered and records why.
  void count_failed(std::size_t size, std::string reason);
  // True when the chunk is committed to the queue.
  bool enqueue_text(const std::string& events_text, std::size_t size);
  void settle(std::vector<std::string> receipts);

  void batch_loop();
  void report_dropped();
  // Sets the stop signal and waits for the thread until `deadline`, joining it if it ended.
  void end_thread(SteadyTime deadline);
  void log_stopped();

  // The stop signal: set, cleared, and waited on with a time-out that ends at once when set.
  class StopSignal {
   public:
    void set();
    void clear();
    bool is_set() const { return flag_.load(); }
    // True when the signal is set (now or within `seconds`).
    bool wait(double seconds);

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;               // guarded by mutex_
    std::atomic<bool> flag_{false};  // set_, readable without the lock
  };

  const ForwarderConfig config_;
  const ForwarderOptions options_;
  common::logging::Logger& log_;

  // A submitted event and its receipt (empty: nobody waits for it).
  struct Submitted {
    ocsf::SecurityEvent event;
    std::string receipt;
  };
  mutable std::mutex buffer_mutex_;
  std::deque<Submitted> buffer_;  // guarded by buffer_mutex_
  std::size_t dropped_ = 0;       // guarded by buffer_mutex_; since the last report

  std::mutex listener_mutex_;
  DeliveryListener listener_;  // guarded by listener_mutex_

  StopSignal stop_signal_;
  // Set when a stop request cut a send of the thread short; read and cleared by `stop`.
  std::atomic<bool> send_interrupted_{false};

  mutable std::mutex thread_mutex_;
  std::condition_variable thread_ended_;
  std::thread thread_;         // guarded by thread_mutex_
  bool thread_alive_ = false;  // guarded by thread_mutex_
};

// The process's forwarder, built on the first call from `config` (or from `resolve()`), under a
// process-wide lock so that concurrent first calls get the same instance; later calls ignore
// `config`. A construction failure throws and leaves the slot empty for the next call. The
// instance lives until the process ends.
CloudForwarder& get_forwarder(std::optional<ForwarderConfig> config = std::nullopt);

}  // namespace endpoint::cloud
