/*
 * Producers append events to a bounded in-memory buffer, and a background thread started by
 * `start` waits on the stop signal and periodically calls `flush_within`. Each flush swaps the
 * buffer out and filters it by severity. It strips each event, serializes chunks once, and sends
 * each chunk with `send_chunk`; undelivered chunks go to the SQLite queue through `enqueue_text`.
 * Receipts are settled once their chunk is delivered or committed, and a flush without failures
 * then resends a few queued rows through `drain_within`. `stop` and `stop_offline` set the stop
 * signal, wait for the thread until a deadline, then flush on the caller with a `Budget` that
 * bounds or forbids sending. The `Budget`, checked through `exhausted` before and during every
 * request, is the state that lets a stop cut the send loop short.
 */
#include "endpoint/cloud/forwarder.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "common/cloud_url.h"
#include "common/json_text.h"
#include "common/sqlite.h"
#include "common/utf8.h"
#include "endpoint/cloud/queue_payload.h"
#include "endpoint/logging_config.h"
#include "platform/http_client.h"
#include "platform/thread_name.h"

namespace endpoint::cloud {
namespace {

namespace lg = common::logging;
using nlohmann::ordered_json;

// Both statements are idempotent, so they run at construction and again inside every enqueue
// transaction. `queued_at` holds wall-clock seconds from `options_.now()`, and its index serves
// both the age cut-off delete and the oldest-first drain order.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS cloud_queue ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "queued_at REAL NOT NULL, "
    "payload TEXT NOT NULL, "
    "attempts INTEGER DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS idx_cloud_queue_queued_at ON cloud_queue(queued_at);";

// The only keys `strip_event` keeps inside each observable object; matching is exact and
// case-sensitive.
constexpr std::array<std::string_view, 5> kObservableKeys = {
    "name", "value", "type_id", "reputation_score", "reputation_source"};

// With `MAX_OFFLINE_AGE_DAYS` = 7 this is 604800 seconds; `drain_within` deletes rows queued
// earlier than now minus this.
constexpr double kMaxOfflineAgeSeconds = MAX_OFFLINE_AGE_DAYS * 86400.0;

// The ingest answer is read and discarded; a larger one is not kept (its status still counts).
constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

// Linear search over the five keys, comparing each `string_view` with `key`.
bool is_observable_key(const std::string& key) {
  return std::find(kObservableKeys.begin(), kObservableKeys.end(), key) != kObservableKeys.end();
}

// Validates a config before the forwarder keeps it. An empty queue path throws, since every queue
// operation opens that file. Values below one, negatives included, are raised to 1: a
// `max_batch_size` of -3 becomes 1, so the chunk loop in `flush_within` advances by at least one
// event.
ForwarderConfig checked(ForwarderConfig config) {
  if (config.offline_db_path.empty()) {
    throw std::invalid_argument("cloud forwarder: no offline queue path");
  }
  // A zero interval would flush without pause and a zero chunk size would never end.
  config.batch_interval = std::max(config.batch_interval, 1);
  config.max_batch_size = std::max(config.max_batch_size, 1);
  return config;
}

}  // namespace

// Only empty strings are filled; `batch_interval`, `max_batch_size` and `min_severity` pass
// through unchanged, and a value already set wins over the settings.
ForwarderConfig resolve(ForwarderConfig given, const Settings& settings, const Paths& paths) {
  if (given.api_url.empty()) given.api_url = settings.API_URL;
  if (given.device_token.empty()) given.device_token = settings.DEVICE_TOKEN;
  if (given.device_id.empty()) given.device_id = settings.DEVICE_ID;
  if (given.offline_db_path.empty()) given.offline_db_path = paths.DATA_DIR / "cloud_queue.db";
  return given;
}

// Sets up logging before reading the process settings through `settings()` and `paths()`.
ForwarderConfig resolve(ForwarderConfig given) {
  setup_logging();
  return resolve(std::move(given), settings(), paths());
}

// Returns a copy taken under the lock, so a concurrent `set_last_error` cannot tear the string.
std::string ForwarderStats::last_error() const {
  std::lock_guard lock(error_mutex_);
  return last_error_;
}

void ForwarderStats::set_last_error(std::string text) {
  std::lock_guard lock(error_mutex_);
  last_error_ = std::move(text);
}

// Each atomic is loaded on its own, so while a flush runs the fields may come from different
// moments; `ordered_json` keeps the insertion order.
ordered_json ForwarderStats::snapshot() const {
  ordered_json out = ordered_json::object();
  out["events_submitted"] = events_submitted.load();
  out["events_filtered"] = events_filtered.load();
  out["events_forwarded"] = events_forwarded.load();
  out["events_failed"] = events_failed.load();
  out["events_queued_offline"] = events_queued_offline.load();
  out["events_drained_offline"] = events_drained_offline.load();
  out["batches_sent"] = batches_sent.load();
  out["batches_failed"] = batches_failed.load();
  out["last_success_time"] = last_success_time.load();
  out["last_error"] = last_error();
  return out;
}

// `set_` is changed under the mutex so a waiter cannot miss it between checking its predicate and
// going to sleep; the notify follows after the lock is released.
void CloudForwarder::StopSignal::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
    flag_.store(true);
  }
  changed_.notify_all();
}

// No notify: no waiter needs waking when the signal turns off.
void CloudForwarder::StopSignal::clear() {
  std::lock_guard lock(mutex_);
  set_ = false;
  flag_.store(false);
}

// Negative seconds become zero, so `wait(0)` just reports the current state. `wait_for` with the
// predicate returns true as soon as `set_` holds, and false on time-out with the signal still
// clear, which `batch_loop` reads as "time to flush".
bool CloudForwarder::StopSignal::wait(double seconds) {
  std::unique_lock lock(mutex_);
  const auto limit = std::chrono::duration<double>(std::max(seconds, 0.0));
  return changed_.wait_for(lock, limit, [this] { return set_; });
}

// Delegates with `resolve()`, which sets up logging and reads the process settings before
// `checked` runs.
CloudForwarder::CloudForwarder() : CloudForwarder(resolve()) {}

// `config_` is initialized first, so an empty queue path throws `invalid_argument` before any
// directory or database is touched.
CloudForwarder::CloudForwarder(ForwarderConfig config, ForwarderOptions options)
    : config_(checked(std::move(config))),
      options_(std::move(options)),
      log_(lg::get_logger("endpoint.cloud.forwarder")) {
  // A bare file name has an empty parent, so nothing is created; `create_directories` and
  // `init_offline_db` throw on failure, which aborts construction.
  const auto dir = config_.offline_db_path.parent_path();
  if (!dir.empty()) std::filesystem::create_directories(dir);
  init_offline_db();
  if (config_.device_token.empty()) {
    log_.warning(
        "No HALVEX_DEVICE_TOKEN configured \u2014 cloud forwarding disabled. Set the "
        "HALVEX_DEVICE_TOKEN environment variable.");
  }
}

// The signal is set first so the thread's wait or request ends. The handle is moved out under
// `thread_mutex_` and joined outside it, because the thread takes that lock at its end to clear
// `thread_alive_`. Unlike `stop`, there is no deadline and no final flush here.
CloudForwarder::~CloudForwarder() {
  stop_signal_.set();
  std::thread thread;
  {
    std::lock_guard lock(thread_mutex_);
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

// The decision is made under `thread_mutex_` and logged after the lock is released, so no log I/O
// happens under it.
void CloudForwarder::start() {
  enum class Outcome { AlreadyRunning, NoToken, Started } outcome;
  {
    std::lock_guard lock(thread_mutex_);
    if (thread_alive_) {
      outcome = Outcome::AlreadyRunning;
    } else if (!enabled()) {
      outcome = Outcome::NoToken;
    } else {
      // A thread abandoned by an earlier stop has ended by now; its handle is reaped here.
      if (thread_.joinable()) thread_.join();
      // Must be cleared before the thread exists; otherwise the new loop's first wait would return
      // true at once and the thread would end without flushing.
      stop_signal_.clear();
      // A flag left over from an earlier run would otherwise make the next `stop` skip sending.
      send_interrupted_.store(false);
      // Set before the thread exists so a concurrent `start` sees it; if creating the thread
      // throws (`std::system_error`), the flag is restored and the exception rethrown.
      thread_alive_ = true;
      try {
        thread_ = std::thread([this] {
          platform::set_current_thread_name("cloud-forwarder");
          batch_loop();
        });
      } catch (...) {
        thread_alive_ = false;
        throw;
      }
      outcome = Outcome::Started;
    }
  }
  switch (outcome) {
    case Outcome::AlreadyRunning:
      log_.debug("Forwarder already running");
      break;
    case Outcome::NoToken:
      log_.info("Cloud forwarder not started (no device token)");
      break;
    case Outcome::Started:
      // The URL passes through `one_line` before logging; the token is never part of the message.
      log_.info("Cloud forwarder started \u2014 batching every %ds, endpoint %s",
                config_.batch_interval, common::utf8::one_line(config_.api_url).c_str());
      break;
  }
}

// Waits on `thread_ended_` with `thread_alive_` as the predicate. If the deadline passes first,
// the handle stays in `thread_` and is joined by a later `start` or by the destructor. Never
// started: `thread_` is not joinable and this returns at once.
void CloudForwarder::end_thread(SteadyTime deadline) {
  stop_signal_.set();
  std::unique_lock lock(thread_mutex_);
  if (thread_.joinable()) {
    // The thread's last step is to clear `thread_alive_`; after that it needs no lock.
    if (thread_ended_.wait_until(lock, deadline, [this] { return !thread_alive_; })) {
      thread_.join();
    }
  }
}

void CloudForwarder::log_stopped() {
  log_.info("Cloud forwarder stopped \u2014 %s", common::json_text(stats.snapshot()).c_str());
}

// The timeout is clamped to [0, 86400] before conversion, so a negative or huge value cannot
// produce an invalid steady_clock duration. Example: `stop(10)` gives one deadline of now+10s,
// shared by the thread wait and the final flush.
void CloudForwarder::stop(double timeout) {
  const SteadyTime deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(std::clamp(timeout, 0.0, 86400.0)));
  end_thread(deadline);
  // A send the stop cut short found the cloud failing or holding its answer: the final flush
  // then spends no more of the stop's time on it and queues what is left.
  const bool cut_short = send_interrupted_.exchange(false);
  // With a deadline, `exhausted` checks the clock rather than the stop signal, which is already
  // set by now.
  flush_within(cut_short ? Budget{.offline_only = true} : Budget{.deadline = deadline});
  log_stopped();
}

// The `Budget` is `offline_only`, so `exhausted` is true from the first chunk: every chunk goes to
// `enqueue_text`, and the drain is skipped. `send_interrupted_` is left as it is until the next
// `start` clears it.
void CloudForwarder::stop_offline(double timeout) {
  end_thread(std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                 std::chrono::duration<double>(std::clamp(timeout, 0.0, 86400.0))));
  flush_within(Budget{.offline_only = true});
  log_stopped();
}

bool CloudForwarder::running() const {
  std::lock_guard lock(thread_mutex_);
  return thread_alive_;
}

// The count can change as soon as the lock is released.
std::size_t CloudForwarder::buffered() const {
  std::lock_guard lock(buffer_mutex_);
  return buffer_.size();
}

// `events_submitted` is counted before the lock is taken. When the buffer is full, the oldest
// entry is dropped without settling its receipt; the next flush reports and resets `dropped_`. A
// configured bound of 0 acts as 1, keeping only the newest event.
void CloudForwarder::submit(ocsf::SecurityEvent event, std::string receipt) {
  stats.events_submitted.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(buffer_mutex_);
  if (buffer_.size() >= std::max<std::size_t>(options_.max_buffered_events, 1)) {
    buffer_.pop_front();
    ++dropped_;
  }
  buffer_.push_back({std::move(event), std::move(receipt)});
}

void CloudForwarder::set_delivery_listener(DeliveryListener listener) {
  std::lock_guard lock(listener_mutex_);
  listener_ = std::move(listener);
}

// Empty receipts are removed first: {"a","","b"} reaches the listener as {"a","b"}. The listener
// is copied under the lock and called outside it, so a listener that calls `set_delivery_listener`
// cannot deadlock, and its exceptions are logged rather than propagated into the flush.
void CloudForwarder::settle(std::vector<std::string> receipts) {
  std::erase_if(receipts, [](const std::string& receipt) { return receipt.empty(); });
  if (receipts.empty()) return;
  DeliveryListener listener;
  {
    std::lock_guard lock(listener_mutex_);
    listener = listener_;
  }
  if (!listener) return;
  try {
    listener(receipts);
  } catch (...) {
    log_.failure(lg::Level::DEBUG, std::current_exception(), "Delivery listener failed");
  }
}

// A stop during `first_flush_delay` skips every flush. After that, each interval starts when the
// previous flush returns, so a slow flush pushes back the next one. An exception from a flush is
// logged and the loop continues.
void CloudForwarder::batch_loop() {
  if (!stop_signal_.wait(options_.first_flush_delay)) {
    try {
      flush();
    } catch (...) {
      log_.failure(lg::Level::ERROR, std::current_exception(), "First flush failed");
    }
    while (!stop_signal_.wait(config_.batch_interval)) {
      try {
        flush();
      } catch (...) {
        log_.failure(lg::Level::ERROR, std::current_exception(),
                     "Unexpected error in cloud forwarder batch loop");
      }
    }
  }
  {
    // Cleared under `thread_mutex_` so that `start`, `running` and `end_thread`'s predicate see it
    // consistently; waiters are notified after the lock is released.
    std::lock_guard lock(thread_mutex_);
    thread_alive_ = false;
  }
  thread_ended_.notify_all();
}

// The count is read and reset under the buffer lock; the warning is logged outside it.
void CloudForwarder::report_dropped() {
  std::size_t dropped;
  {
    std::lock_guard lock(buffer_mutex_);
    dropped = std::exchange(dropped_, 0);
  }
  if (dropped > 0) {
    log_.warning("Forwarder buffer full: dropped %zu oldest events not yet sent", dropped);
  }
}

// Checks in priority order: `offline_only` beats a deadline, which beats the stop signal. The
// thread's `Budget{}` flushes therefore stop at the signal, while `stop`'s final flush, which runs
// with the signal already set, stops only at its clock deadline.
bool CloudForwarder::exhausted(const Budget& budget) const {
  if (budget.offline_only) return true;
  if (budget.deadline) return std::chrono::steady_clock::now() >= *budget.deadline;
  return stop_signal_.is_set();
}

void CloudForwarder::flush() { flush_within(Budget{}); }

// The buffer is taken by an O(1) swap under the lock, so `submit` never waits on this flush's I/O.
void CloudForwarder::flush_within(const Budget& budget) {
  std::deque<Submitted> taken;
  {
    std::lock_guard lock(buffer_mutex_);
    taken.swap(buffer_);
  }
  report_dropped();
  // Nothing new and nothing queued: return with no database or network work. Under `offline_only`
  // the queue check is skipped, since that budget never drains.
  if (taken.empty() && (budget.offline_only || offline_queue_empty())) return;

  // A first pass counts the kept events so that both vectors reserve exactly; the second pass
  // repeats the same severity comparison.
  std::size_t kept = 0;
  for (const auto& submitted : taken) {
    if (ocsf::value_of(submitted.event.severity_id) >= config_.min_severity) ++kept;
  }
  const std::size_t filtered = taken.size() - kept;
  if (filtered > 0) {
    stats.events_filtered.fetch_add(static_cast<std::int64_t>(filtered), std::memory_order_relaxed);
  }
  if (kept > 0) {
    log_.debug("Batch: %zu events submitted, %zu after severity filter", taken.size(), kept);
  }

  std::vector<ordered_json> stripped;
  stripped.reserve(kept);
  // The receipts of the kept events, in their order; the filtered ones are settled now.
  std::vector<std::string> receipts;
  receipts.reserve(kept);
  std::vector<std::string> filtered_receipts;
  for (auto& submitted : taken) {
    if (ocsf::value_of(submitted.event.severity_id) >= config_.min_severity) {
      stripped.push_back(strip_event(submitted.event));
      receipts.push_back(std::move(submitted.receipt));
    } else {
      filtered_receipts.push_back(std::move(submitted.receipt));
    }
  }
  // The events are released before any network wait; only the stripped JSON and the receipts
  // remain.
  taken.clear();
  // Filtered events count as settled and are reported before any send starts.
  settle(std::move(filtered_receipts));

  bool success = true;
  // Once the budget is spent, the remaining chunks go to the queue without a request.
  bool halted = false;
  const std::size_t chunk_size = static_cast<std::size_t>(config_.max_batch_size);
  // With 1203 kept events and `chunk_size` 500, the chunks are [0,500), [500,1000) and
  // [1000,1203), the last with `count` 203.
  for (std::size_t begin = 0; begin < stripped.size(); begin += chunk_size) {
    const std::size_t count = std::min(chunk_size, stripped.size() - begin);
    const Chunk chunk = make_chunk(stripped.data() + begin, count);
    // `halted` is sticky: once the budget is spent or a send is interrupted, no later chunk of
    // this flush makes a request; each still goes to `enqueue_text`.
    halted = halted || exhausted(budget);
    bool delivered = false;
    if (!halted) {
      try {
        const SendOutcome outcome = send_chunk(chunk, budget).outcome;
        delivered = outcome == SendOutcome::Delivered;
        // `Rejected` and `Failed` leave `halted` false, so the later chunks are still tried in
        // this flush.
        halted = outcome == SendOutcome::Interrupted;
      } catch (...) {
        // Neither an answer nor a transport failure (memory, say): the chunk is kept, not lost.
        const auto failure = std::current_exception();
        log_.failure(lg::Level::ERROR, failure,
                     "Failed to forward %zu events \u2014 queuing offline", count);
        count_failed(count, lg::describe_failure(failure));
      }
    }
    // `kept_safe` is false only when `enqueue_text` fails; that chunk's receipts are then never
    // settled.
    bool kept_safe = delivered;
    if (!delivered) {
      success = false;
      kept_safe = enqueue_text(chunk.events_text, chunk.size);
    }
    // Delivered, or committed to the queue: either way the events no longer live in memory only.
    if (kept_safe) {
      // The slice [begin, begin+count) matches the chunk's events, because `stripped` and
      // `receipts` were filled in the same order.
      settle(
          std::vector<std::string>(receipts.begin() + static_cast<std::ptrdiff_t>(begin),
                                   receipts.begin() + static_cast<std::ptrdiff_t>(begin + count)));
    }
  }

  // Reached with `success` true also when the buffer was empty but rows were queued, so a quiet
  // flush still drains. Under `offline_only`, `exhausted` is true and the drain never starts.
  if (success && !exhausted(budget) && !offline_queue_empty()) drain_within(budget);
}

// Array entries that are not objects are left untouched. `device_id` is replaced only when it is
// present, a string, and empty; a missing or non-string `device_id` stays as it is.
ordered_json CloudForwarder::strip_event(const ocsf::SecurityEvent& event) const {
  ordered_json data = event.to_dict();
  data.erase("raw_data");
  auto observables = data.find("observables");
  if (observables != data.end() && observables->is_array()) {
    for (auto& observable : *observables) {
      if (!observable.is_object()) continue;
      for (auto it = observable.begin(); it != observable.end();) {
        // `erase` returns the following element, so the iterator advances by itself only when the
        // key is kept.
        it = is_observable_key(it.key()) ? std::next(it) : observable.erase(it);
      }
    }
  }
  auto device_id = data.find("device_id");
  if (device_id != data.end() && device_id->is_string() &&
      device_id->get_ref<const std::string&>().empty()) {
    *device_id = config_.device_id;
  }
  return data;
}

// Serializes the events once, e.g. three events give "[a, b, c]". The 640 bytes per event is only
// a capacity hint; the string grows past it when needed. `fallback_device_id` copies the first
// event's "device_id" whatever its JSON type.
CloudForwarder::Chunk CloudForwarder::make_chunk(const ordered_json* first, std::size_t count) {
  Chunk chunk;
  chunk.size = count;
  chunk.events_text.reserve(count * 640 + 2);
  chunk.events_text += '[';
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) chunk.events_text += ", ";
    common::append_json_text(chunk.events_text, first[i]);
  }
  chunk.events_text += ']';
  chunk.fallback_device_id = "unknown";
  if (count > 0 && first[0].is_object()) {
    if (auto it = first[0].find("device_id"); it != first[0].end()) {
      chunk.fallback_device_id = *it;
    }
  }
  return chunk;
}

// `Budget{}` means only the stop signal can interrupt this send.
bool CloudForwarder::send_batch(const std::vector<ordered_json>& events) {
  return send_chunk(make_chunk(events.data(), events.size()), Budget{}).outcome ==
         SendOutcome::Delivered;
}

// Returns false without waiting when a stop is already set. A replacement `sleep` may ignore the
// stop, so the signal and budget are checked again afterwards.
bool CloudForwarder::backoff_wait(double seconds, const Budget& budget) {
  if (stop_signal_.is_set() || exhausted(budget)) return false;
  if (options_.sleep) {
    options_.sleep(seconds);
  } else {
    stop_signal_.wait(seconds);
  }
  return !stop_signal_.is_set() && !exhausted(budget);
}

void CloudForwarder::count_failed(std::size_t size, std::string reason) {
  stats.events_failed.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
  stats.batches_failed.fetch_add(1, std::memory_order_relaxed);
  stats.set_last_error(std::move(reason));
}

// An empty chunk counts as delivered without a request. The URL is checked on every call, so a
// refused base URL fails each chunk and each queued row, and the events stay in the queue.
CloudForwarder::SendResult CloudForwarder::send_chunk(const Chunk& chunk, const Budget& budget) {
  if (chunk.size == 0) return {SendOutcome::Delivered};
  const std::size_t n = chunk.size;
  const std::string url = common::cloud_url::join(config_.api_url, INGEST_PATH);
  const std::string shown_url = common::utf8::one_line(config_.api_url);

  switch (common::cloud_url::token_transport(url)) {
    case common::cloud_url::TokenTransport::Allowed:
      break;
    case common::cloud_url::TokenTransport::InvalidUrl:
      log_.error("Cannot forward %zu events: HALVEX_API_URL %s is not an http or https URL", n,
                 shown_url.c_str());
      count_failed(n, "HALVEX_API_URL is not an http or https URL");
      return {SendOutcome::Failed};
    case common::cloud_url::TokenTransport::Cleartext:
      log_.error(
          "Refusing to forward %zu events: HALVEX_API_URL %s would send the device token "
          "unencrypted (use https, or http to a loopback address)",
          n, shown_url.c_str());
      count_failed(n, "HALVEX_API_URL would send the device token unencrypted");
      return {SendOutcome::Failed};
  }

  platform::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"},
                     {"X-Device-Token", config_.device_token},
                     {"User-Agent", std::string(FORWARDER_USER_AGENT)}};
  // The body is built once and serves every attempt.
  request.body.reserve(chunk.events_text.size() + config_.device_id.size() + 40);
  // The body is assembled as text around the pre-serialized events: {"device_id": <id>, "events":
  // [...]}. A configured id is written as a JSON string; the fallback is written as its own JSON
  // text, so a non-string fallback keeps its type.
  request.body += "{\"device_id\": ";
  if (!config_.device_id.empty()) {
    common::append_json_string(request.body, config_.device_id);
  } else {
    common::append_json_text(request.body, chunk.fallback_device_id);
  }
  request.body += ", \"events\": ";
  request.body += chunk.events_text;
  request.body += '}';
  request.connect_timeout = options_.http_timeout;
  request.read_timeout = options_.http_timeout;
  request.max_body_bytes = kMaxAnswerBytes;
  // The token goes only where the check above allowed: a redirect is an error status.
  request.max_redirects = 0;
  // A stop request (or the stop's deadline) abandons the request in flight.
  request.cancel = [this, &budget] { return exhausted(budget); };

  // Ends the send early, with the chunk counted as not delivered.
  const auto interrupted = [&](int attempt, int status) -> SendResult {
    // Counts the chunk as failed but does not set `last_error`; in the cancel path the caller has
    // already set it.
    stats.events_failed.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
    stats.batches_failed.fetch_add(1, std::memory_order_relaxed);
    log_.warning("Stop interrupted forwarding of %zu events (attempt %d/%d)", n, attempt,
                 MAX_RETRY_ATTEMPTS);
    if (!budget.deadline) send_interrupted_.store(true);
    return {SendOutcome::Interrupted, status};
  };

  // The waits after attempts 1 to 4 are 2, 4, 8 and 16 seconds, 30 in all; there is no wait after
  // the fifth attempt.
  double backoff = INITIAL_BACKOFF_SECONDS;
  int last_status = 0;
  for (int attempt = 1; attempt <= MAX_RETRY_ATTEMPTS; ++attempt) {
    const platform::HttpResponse response = platform::http_request(request);
    // `last_status` still holds the status of an earlier attempt, or 0 when none answered.
    if (response.cancelled) {
      stats.set_last_error("stopped before the cloud answered");
      return interrupted(attempt, last_status);
    }
    // An answer whose status is 0 is treated as a transport failure and goes to the "unreachable"
    // branch.
    const bool answered =
        response.outcome != platform::HttpOutcome::TransportFailure && response.status != 0;
    if (answered) last_status = response.status;
    // Any 2xx counts as delivered; the answer body is not read.
    if (answered && response.status >= 200 && response.status < 300) {
      log_.info("Forwarded %zu events to cloud (attempt %d)", n, attempt);
      stats.events_forwarded.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
      stats.batches_sent.fetch_add(1, std::memory_order_relaxed);
      stats.last_success_time.store(options_.now());
      return {SendOutcome::Delivered, response.status};
    }
    if (answered) {
      const std::string reason = common::utf8::one_line(response.reason);
      const std::string error = "HTTP " + std::to_string(response.status) + ": " + reason;
      // Every 4xx returns at once without a retry, 408 and 429 included; `drain_within` decides
      // which of these keep their row. 3xx and 5xx fall through to the retry path.
      if (response.status >= 400 && response.status < 500) {
        log_.error("Cloud API rejected batch (HTTP %d): %s", response.status, reason.c_str());
        count_failed(n, error);
        return {SendOutcome::Rejected, response.status};
      }
      log_.warning("Cloud API HTTP error %d (attempt %d/%d), retrying in %.1fs", response.status,
                   attempt, MAX_RETRY_ATTEMPTS, backoff);
      stats.set_last_error(error);
    } else {
      const std::string error = common::utf8::one_line(response.error);
      log_.warning("Cloud API unreachable (attempt %d/%d): %s \u2014 retrying in %.1fs", attempt,
                   MAX_RETRY_ATTEMPTS, error.c_str(), backoff);
      stats.set_last_error(error);
    }
    // Only between attempts: a fifth failure goes straight to the final count below.
    if (attempt < MAX_RETRY_ATTEMPTS) {
      if (!backoff_wait(std::min(backoff, MAX_BACKOFF_SECONDS), budget)) {
        return interrupted(attempt, last_status);
      }
      backoff *= 2;
    }
  }
  // `last_error` keeps the text of the last attempt's failure.
  stats.events_failed.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  stats.batches_failed.fetch_add(1, std::memory_order_relaxed);
  log_.error("Failed to forward %zu events after %d attempts \u2014 queuing offline", n,
             MAX_RETRY_ATTEMPTS);
  return {SendOutcome::Failed, last_status};
}

// Any failure propagates to the constructor.
void CloudForwarder::init_offline_db() {
  common::sqlite::Connection db(config_.offline_db_path);
  common::sqlite::Transaction tx(db);
  db.exec(kSchema);
  tx.commit();
}

// The result of `enqueue_text` is not reported to the caller.
void CloudForwarder::enqueue_offline(const std::vector<ordered_json>& events) {
  if (events.empty()) return;
  const Chunk chunk = make_chunk(events.data(), events.size());
  enqueue_text(chunk.events_text, chunk.size);
}

// One connection and one transaction per call. The counter and the log line follow the commit, so
// a write that throws is neither counted nor settled. A size of 0 returns true, so an empty chunk
// settles.
bool CloudForwarder::enqueue_text(const std::string& events_text, std::size_t size) {
  if (size == 0) return true;
  try {
    common::sqlite::Connection db(config_.offline_db_path);
    common::sqlite::Transaction tx(db);
    // The table is made again if the file was removed while the agent runs.
    db.exec(kSchema);
    db.prepare("INSERT INTO cloud_queue (queued_at, payload) VALUES (?, ?)")
        .bind(1, options_.now())
        .bind(2, std::string_view(events_text))
        .run();
    tx.commit();
  } catch (...) {
    log_.failure(lg::Level::ERROR, std::current_exception(), "Failed to write to offline queue");
    return false;
  }
  stats.events_queued_offline.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
  log_.info("Queued %zu events offline for later forwarding", size);
  return true;
}

// `EXISTS` yields 0 or 1; no row or 0 means empty. A missing table makes the query throw and also
// reads as empty.
bool CloudForwarder::offline_queue_empty() {
  try {
    common::sqlite::Connection db(config_.offline_db_path);
    auto query = db.prepare("SELECT EXISTS (SELECT 1 FROM cloud_queue)");
    return !query.step() || query.column_int64(0) == 0;
  } catch (...) {
    // An unreadable queue counts as empty: a flush without news then does nothing.
    return true;
  }
}

void CloudForwarder::drain_offline_queue() { drain_within(Budget{}); }

// The age cut-off runs in its own transaction, committed even if the resend fails. Example: now =
// 1,000,000 deletes rows with `queued_at` below 395,200.
void CloudForwarder::drain_within(const Budget& budget) {
  try {
    common::sqlite::Connection db(config_.offline_db_path);
    {
      common::sqlite::Transaction tx(db);
      db.prepare("DELETE FROM cloud_queue WHERE queued_at < ?")
          .bind(1, options_.now() - kMaxOfflineAgeSeconds)
          .run();
      tx.commit();
    }

    struct Row {
      std::int64_t id;
      std::string payload;
    };
    std::vector<Row> rows;
    {
      // Rows are copied out (at most `DRAIN_BATCH_ROWS`, oldest first, ties broken by id) before
      // any send, so no query is open during network waits.
      auto query =
          db.prepare("SELECT id, payload FROM cloud_queue ORDER BY queued_at ASC, id ASC LIMIT ?");
      query.bind(1, DRAIN_BATCH_ROWS);
      while (query.step()) rows.push_back({query.column_int64(0), query.column_text(1)});
    }

    std::vector<std::int64_t> done;
    // Each row ends in one of three ways: deleted (unreadable, delivered, or refused for good), or
    // the loop stops (budget spent, `Failed`, `Interrupted`, 408, 429). A stop keeps that row and
    // every later row at the head for the next drain.
    for (const Row& row : rows) {
      if (exhausted(budget)) break;
      std::optional<std::vector<ordered_json>> read = read_queued_events(row.payload);
      // A row that is not a JSON array of events can never be sent: it goes.
      if (!read) {
        done.push_back(row.id);
        continue;
      }
      std::vector<ordered_json>& events = *read;
      // Each row is sent as its own chunk, re-serialized from the parsed events; its fallback
      // device id comes from the row's first event.
      const SendResult sent = send_chunk(make_chunk(events.data(), events.size()), budget);
      if (sent.outcome == SendOutcome::Delivered) {
        done.push_back(row.id);
        stats.events_drained_offline.fetch_add(static_cast<std::int64_t>(events.size()),
                                               std::memory_order_relaxed);
        continue;
      }
      // Refused for good, it would hold up every row behind it: it goes. A time-out (408) or a
      // rate limit (429) is the cloud's "later", like a 5xx: the row stays at the head.
      if (sent.outcome == SendOutcome::Rejected && sent.status != 408 && sent.status != 429) {
        log_.warning(
            "Dropped offline queue entry %lld (%zu events): rejected by the cloud (HTTP %d)",
            static_cast<long long>(row.id), events.size(), sent.status);
        done.push_back(row.id);
        continue;
      }
      break;
    }

    // All deletions happen in one transaction after the sends; if the process ends before the
    // commit, the delivered rows are sent again by a later drain.
    if (!done.empty()) {
      common::sqlite::Transaction tx(db);
      auto remove = db.prepare("DELETE FROM cloud_queue WHERE id = ?");
      for (std::int64_t id : done) {
        remove.bind(1, id);
        remove.run();
        // Reset after each run so the statement can be bound to the next id.
        remove.reset();
      }
      tx.commit();
      log_.info("Drained %zu offline queue entries", done.size());
    }
  } catch (...) {
    // Any failure is logged here, so it never reaches `flush_within` or `batch_loop`.
    log_.failure(lg::Level::ERROR, std::current_exception(), "Error draining offline queue");
  }
}

// Construction runs while `creation` is held, so a concurrent first call waits and then gets the
// same object. If the constructor throws, `instance` stays null for the next call.
CloudForwarder& get_forwarder(std::optional<ForwarderConfig> config) {
  static std::mutex creation;
  // Never destroyed: producers and a thread abandoned by `stop` may still use it at exit.
  static CloudForwarder* instance = nullptr;
  std::lock_guard lock(creation);
  if (!instance) instance = new CloudForwarder(config ? resolve(std::move(*config)) : resolve());
  return *instance;
}

}  // namespace endpoint::cloud
