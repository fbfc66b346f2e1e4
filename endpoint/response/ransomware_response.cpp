#include "endpoint/response/ransomware_response.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "endpoint/logging_config.h"
#include "platform/thread_name.h"

namespace endpoint::response {
namespace {

using monitor::Alert;
using monitor::AlertCategory;
using monitor::Severity;
using Json = nlohmann::ordered_json;

// A first sample older than this says nothing about the burst at hand.
constexpr std::chrono::seconds SAMPLE_LIFETIME{10};
constexpr std::chrono::seconds REST_AFTER{60};

// Adds what `more` tells to `into`: its folders and files (within MAX_TRIP_FILES) that are new.
void merge(monitor::RewriteTrip& into, const monitor::RewriteTrip& more) {
  // A canary touched is the stronger sign: merged into a mass rewrite waiting for its search, it
  // makes that a canary trip (never spaced out).
  if (more.trigger == "canary") into.trigger = more.trigger;
  for (const auto& folder : more.folders) {
    if (std::find(into.folders.begin(), into.folders.end(), folder) == into.folders.end()) {
      into.folders.push_back(folder);
    }
  }
  for (const auto& file : more.files) {
    if (into.files.size() >= monitor::MAX_TRIP_FILES) break;
    if (std::find(into.files.begin(), into.files.end(), file) == into.files.end()) {
      into.files.push_back(file);
    }
  }
}

// The median size of the files of `trip` that still stand (0 for none).
std::uint64_t typical_size(const monitor::RewriteTrip& trip) {
  std::vector<std::uint64_t> sizes;
  for (const auto& file : trip.files) {
    std::error_code ec;
    auto size = std::filesystem::file_size(file, ec);
    if (!ec) sizes.push_back(size);
  }
  if (sizes.empty()) return 0;
  std::nth_element(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2),
                   sizes.end());
  return sizes[sizes.size() / 2];
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

}  // namespace

std::optional<ResponseMode> parse_response_mode(std::string_view text) {
  if (text == "alert") return ResponseMode::ALERT;
  if (text == "pause") return ResponseMode::PAUSE;
  if (text == "kill") return ResponseMode::KILL;
  return std::nullopt;
}

std::string_view response_mode_name(ResponseMode mode) {
  switch (mode) {
    case ResponseMode::PAUSE:
      return "pause";
    case ResponseMode::KILL:
      return "kill";
    case ResponseMode::ALERT:
      break;
  }
  return "alert";
}

std::string first_characters(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size() && count < limit; ++count) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
    if (pos + length > text.size()) break;
    pos += length;
  }
  return std::string(text.substr(0, pos));
}

RansomwareResponder::RansomwareResponder(monitor::AlertManager& alerts, ResponseMode mode,
                                         platform::WriterSearch& search, monitor::SteadyClock clock)
    : alerts_(alerts),
      mode_(mode),
      search_(search),
      clock_(std::move(clock)),
      log_(get_monitor_logger("ransomware")) {}

RansomwareResponder::~RansomwareResponder() { stop(); }

void RansomwareResponder::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    platform::set_current_thread_name("halvex-ransom");
    run();
  });
}

void RansomwareResponder::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RansomwareResponder::prepare(const std::string& folder, const std::string& path) {
  // Taken on the search thread: a sample reads every process's counter (a millisecond or more),
  // and the watcher's thread meanwhile judges the next files.
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    sample_wanted_ = true;
    sample_trip_ = monitor::RewriteTrip{"mass_rewrite", {folder}, {path}};
    nudged_ = true;  // a search on looks again now
  }
  wake_.notify_all();
}

void RansomwareResponder::counted(const std::string& path) {
  if (!hunting_.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    paced_ = path;
  }
  wake_.notify_all();
}

bool RansomwareResponder::sleep_for(std::chrono::steady_clock::duration span) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, span, [this] { return stopping_; });
}

void RansomwareResponder::take_sample() {
  // A sample of the last few seconds serves: a slow encryptor (a file every few seconds) is
  // asleep between two files when its count trips, and only a sample older than its last file
  // shows it wrote.
  const auto now = clock_();
  if (sampled_ && now - *sampled_ < SAMPLE_LIFETIME) return;
  search_.sample();
  sampled_ = now;
}

void RansomwareResponder::respond(const monitor::RewriteTrip& trip) {
  if (stopping()) return;
  {
    std::unique_lock work(work_mutex_, std::try_to_lock);
    if (work && quick_search(trip)) return;
  }
  {
    std::lock_guard lock(mutex_);
    if (pending_) {
      merge(*pending_, trip);
    } else {
      pending_ = trip;
    }
    nudged_ = true;
  }
  wake_.notify_all();
}

bool RansomwareResponder::stopping() {
  std::lock_guard lock(mutex_);
  return stopping_;
}

bool RansomwareResponder::pause_until(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mutex_);
  wake_.wait_until(lock, until, [this] { return stopping_ || nudged_; });
  nudged_ = false;
  return !stopping_;
}

void RansomwareResponder::run() {
  // Once the search has rested this long, what its samples keep open is let go.
  bool rest_due = false;
  for (;;) {
    std::optional<monitor::RewriteTrip> trip;
    bool sample = false;
    monitor::RewriteTrip first;
    std::string paced;
    {
      std::unique_lock lock(mutex_);
      auto ready = [this] {
        return stopping_ || pending_.has_value() || sample_wanted_ || !paced_.empty();
      };
      if (!rest_due) {
        wake_.wait(lock, ready);
      } else if (!wake_.wait_for(lock, REST_AFTER, ready)) {
        lock.unlock();
        std::lock_guard work(work_mutex_);
        search_.rest();
        rest_due = false;
        continue;
      }
      if (stopping_) return;
      trip = std::exchange(pending_, std::nullopt);
      sample = std::exchange(sample_wanted_, false);
      first = std::move(sample_trip_);
      paced = std::exchange(paced_, {});
      nudged_ = false;
    }
    if (!paced.empty()) {
      // Files counted while the search was busy are one step.
      std::lock_guard work(work_mutex_);
      pace(paced);
    }
    if (trip) {
      std::lock_guard work(work_mutex_);
      long_search(*trip);
    } else if (sample) {
      // The newest writers first: a fast one started lately is known before the trip, with a few
      // reads. Then the full sample, for a slower writer's trip.
      {
        std::lock_guard work(work_mutex_);
        first_look(first);
        take_sample();
      }
      // A moment for the writer to write more (the watcher may search meanwhile); a trip that
      // comes first is searched at once instead.
      bool ahead = false;
      {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, LOOK_AHEAD, [this] { return stopping_ || pending_.has_value(); });
        ahead = !stopping_ && !pending_;
      }
      if (ahead) {
        std::lock_guard work(work_mutex_);
        look_ahead(first);
      }
    }
    rest_due = true;
  }
}

void RansomwareResponder::look_ahead(const monitor::RewriteTrip& first) {
  // A fast writer is found while the rest of the burst comes, so that its trip stops it at once.
  // What the look finds busy is the forecast's, not the search's.
  if (first.folders.empty()) return;
  std::chrono::steady_clock::duration no_watching{0};
  auto kept_busy = std::exchange(busy_, {});
  const bool kept_nobody = nobody_wrote_;
  auto writers = look(first, no_watching, true);
  // The first look's writer, between two files now, stays foreseen (first, with its mark).
  std::vector<platform::WriterSuspect> merged;
  std::vector<FileMark> marks;
  if (forecast_ && forecast_->folder == first.folders.front()) {
    for (std::size_t i = 0; i < forecast_->writers.size(); ++i) {
      auto& earlier = forecast_->writers[i];
      if (std::any_of(writers.begin(), writers.end(),
                      [&](const auto& w) { return w.pid == earlier.pid; })) {
        continue;
      }
      merged.push_back(std::move(earlier));
      marks.push_back(i < forecast_->marks.size() ? forecast_->marks[i] : FileMark{});
    }
  }
  for (auto& writer : writers) merged.push_back(std::move(writer));
  forecast_ = Forecast{clock_(), first.folders.front(), std::move(merged),
                       std::exchange(busy_, std::move(kept_busy)), std::move(marks)};
  nobody_wrote_ = kept_nobody;
}

std::vector<platform::WriterSuspect> RansomwareResponder::foreseen(
    const monitor::RewriteTrip& trip) {
  std::vector<platform::WriterSuspect> out;
  if (!forecast_ || clock_() - forecast_->at > FORECAST_LIFETIME) return out;
  const bool here = std::any_of(trip.folders.begin(), trip.folders.end(), [&](const auto& f) {
    return monitor::path_inside(f, forecast_->folder) || monitor::path_inside(forecast_->folder, f);
  });
  if (!here) return out;
  // Only those still at it, that wrote a good part of a file of the burst since the first
  // sample: one that stopped writing since the look is left to the search.
  const std::uint64_t floor = std::max(MINOR_BYTES, typical_size(trip) / MINOR_WRITER_SHARE);
  for (std::size_t i = 0; i < forecast_->writers.size(); ++i) {
    auto writer = forecast_->writers[i];
    const auto more = search_.written_since(writer);
    if (!more || *more == 0) continue;
    // One found by all it ever wrote (see `first_look`) must have been at one of the burst's
    // files: the file it held then has been counted since (or was a temporary renamed over one),
    // where a process that keeps a document open holds the same file all along.
    if (writer.bytes_written == 0 &&
        (i >= forecast_->marks.size() || !held_a_burst_file(writer, forecast_->marks[i], trip))) {
      continue;
    }
    writer.bytes_written += *more;
    if (writer.bytes_written >= floor) out.push_back(std::move(writer));
  }
  if (out.empty()) return out;
  for (const auto& other : forecast_->busy) keep_busy(other);
  return out;
}

RansomwareResponder::FileMark RansomwareResponder::mark_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

bool RansomwareResponder::held_a_burst_file(const platform::WriterSuspect& writer,
                                            const FileMark& then,
                                            const monitor::RewriteTrip& trip) {
  if (!writer.open_file) return false;
  const std::string& held = *writer.open_file;
  if (std::any_of(trip.files.begin(), trip.files.end(),
                  [&](const std::string& file) { return held.starts_with(file); })) {
    return true;
  }
  const FileMark now = mark_of(held);
  return !now.present || !then.present || now.inode != then.inode || now.size != then.size ||
         now.modified_ns != then.modified_ns;
}

bool RansomwareResponder::sample_serves() const {
  return sampled_ && clock_() - *sampled_ <= SAMPLE_LIFETIME;
}

void RansomwareResponder::first_look(const monitor::RewriteTrip& first) {
  if (first.folders.empty()) return;
  const std::uint64_t floor = std::max(MINOR_BYTES, typical_size(first) / MINOR_WRITER_SHARE);
  if (auto writer = search_.newest_tied(first.folders, floor, sample_serves())) {
    FileMark mark = writer->open_file ? mark_of(*writer->open_file) : FileMark{};
    forecast_ = Forecast{clock_(), first.folders.front(), {std::move(*writer)}, {}, {mark}};
  }
}

void RansomwareResponder::ensure_sample() {
  // Without a recent first sample (a canary is often the first sign), one taken now serves: the
  // writer at work writes between it and the next.
  if (!sampled_ || clock_() - *sampled_ > SAMPLE_LIFETIME) search_.sample();
}

bool RansomwareResponder::spaced_out(const monitor::RewriteTrip& trip) const {
  return trip.trigger == "mass_rewrite" && quiet_until_ && clock_() < *quiet_until_;
}

std::vector<platform::WriterSuspect> RansomwareResponder::look(
    const monitor::RewriteTrip& trip, std::chrono::steady_clock::duration& watch_for, bool ahead) {
  auto found = ahead ? search_.peek(trip.folders, MAX_WATCHED_WRITERS)
                     : search_.find(trip.folders, MAX_WATCHED_WRITERS);
  // A writer already paused (by this response, or anyone) shows what it wrote before the pause.
  std::erase_if(found, [](const platform::WriterSuspect& s) { return s.stopped; });
  nobody_wrote_ = found.empty();
  // A writer rewriting files in bulk writes far more than a process that merely holds a
  // document open there and wrote something of its own meanwhile (an editor saving its
  // settings): a tied process that wrote less than MINOR_BYTES, or far less than the busiest tied
  // one, is not taken (better a trip later than the wrong process stopped). Writers of a like
  // amount (the workers of one program) are all taken. A canary tells of no amount: its toucher
  // may have written nothing else yet.
  // The writer at work may be between two files when the one tied is such a process, so the
  // amount is also weighed against the files rewritten: a writer of the burst wrote at least a
  // good part of one of them.
  const bool weigh = trip.trigger == "mass_rewrite";
  std::uint64_t most = 0;
  for (const auto& suspect : found) {
    if (suspect.strong()) most = std::max(most, suspect.bytes_written);
  }
  const std::uint64_t floor = std::max(MINOR_BYTES, typical_size(trip) / MINOR_WRITER_SHARE);
  std::vector<platform::WriterSuspect> strong;
  std::vector<platform::WriterSuspect> busy;
  for (auto& suspect : found) {
    const bool major = !weigh || (suspect.bytes_written >= floor &&
                                  suspect.bytes_written >= most / MINOR_WRITER_SHARE);
    if (!major) continue;
    if (suspect.strong()) {
      if (strong.size() < MAX_SUSPECTS) strong.push_back(suspect);
    } else {
      busy.push_back(suspect);
    }
  }
  // Busy but not tied yet: one that opens each file only for a moment is caught between two
  // files.
  if (strong.empty() && !busy.empty() && watch_for.count() > 0) {
    const auto start = std::chrono::steady_clock::now();
    auto tied = search_.watch(busy, trip.folders, start + watch_for);
    watch_for -= std::chrono::steady_clock::now() - start;
    if (tied) {
      strong.push_back(busy[*tied]);
      busy.erase(busy.begin() + static_cast<std::ptrdiff_t>(*tied));
    }
  }
  // A loop of short-lived workers (a shell loop, xargs, find -exec): the loop itself looks busy
  // (what a reaped child wrote is added to its parent's counter) but holds nothing below the
  // folders, while its worker of the moment holds or names the file it works on.
  for (std::size_t i = 0; strong.empty() && i < busy.size() && i < MAX_SUSPECTS; ++i) {
    for (auto& child : search_.children(busy[i], trip.folders)) {
      if (child.open_file || child.argument) {
        strong.push_back(std::move(child));
        break;
      }
    }
  }
  // Kept over the rounds of a search: a writer between two files wrote in one round only.
  for (const auto& suspect : busy) keep_busy(suspect);
  return strong;
}

void RansomwareResponder::keep_busy(const platform::WriterSuspect& suspect) {
  const bool known = std::any_of(busy_.begin(), busy_.end(), [&](const auto& b) {
    return b.pid == suspect.pid && b.start_time == suspect.start_time;
  });
  if (!known && busy_.size() < MAX_WATCHED_WRITERS) busy_.push_back(suspect);
}

void RansomwareResponder::gather(std::vector<platform::WriterSuspect>& strong) {
  auto known = [&](int pid) {
    return std::any_of(strong.begin(), strong.end(),
                       [&](const platform::WriterSuspect& s) { return s.pid == pid; });
  };
  const std::size_t writers = strong.size();
  for (std::size_t i = 0; i < writers; ++i) {
    for (auto& spawner : search_.spawners(strong[i])) {
      if (!known(spawner.pid)) strong.push_back(std::move(spawner));
    }
  }
  // Siblings only below a spawner of the incident, or in a group one of its processes leads:
  // never the agent's own relatives, nor whatever else shares a group with a terminal's job.
  for (const auto& other : busy_) {
    if (known(other.pid)) continue;
    const bool sibling = std::any_of(strong.begin(), strong.end(), [&](const auto& s) {
      return (s.spawned != 0 && other.parent == s.pid) || (other.group == s.pid);
    });
    if (sibling) strong.push_back(other);
  }
  // The other workers of the writer's own spawner (xargs -P, a pool of one parent), busy or not.
  const std::size_t gathered = strong.size();
  for (std::size_t i = 0; i < gathered; ++i) {
    if (strong[i].spawned == 0 || !known(strong[i].spawned)) continue;
    const auto& worker = *std::find_if(strong.begin(), strong.end(),
                                       [&](const auto& s) { return s.pid == strong[i].spawned; });
    if (worker.parent != strong[i].pid) continue;
    for (auto& child : search_.children(strong[i], {})) {
      if (!known(child.pid)) strong.push_back(std::move(child));
    }
  }
}

void RansomwareResponder::touched(const std::string& path) {
  if (!hunting_.load(std::memory_order_relaxed) || stopping()) return;
  std::unique_lock work(work_mutex_, std::try_to_lock);
  if (!work || !hunt_) return;
  const auto now = std::chrono::steady_clock::now();
  if (clock_() > hunt_->until) {
    hunt_.reset();
    hunting_ = false;
    return;
  }
  // Reads come in bursts: one look per HUNT_SPACING.
  if (now - hunt_->last_look < HUNT_SPACING) return;
  hunt_->last_look = now;
  hunt_->last_path = path;
  if (std::none_of(hunt_->trip.folders.begin(), hunt_->trip.folders.end(),
                   [&](const std::string& f) { return monitor::path_inside(path, f); })) {
    return;
  }
  // The reads reach the watcher late: the writer that made this one has often gone on to the
  // next file by now, so what ties it is any file below the folders it holds open (as when it is
  // watched), not this one.
  std::vector<platform::WriterSuspect> strong;
  if (auto tied = search_.watch(hunt_->writers, hunt_->trip.folders, now)) {
    strong.push_back(hunt_->writers[*tied]);
  }
  // Or a worker of one of their spawners, or of one of them (a loop whose workers' writing adds
  // to its own counter).
  for (const auto* group : {&hunt_->spawners, &hunt_->writers}) {
    for (std::size_t i = 0; strong.empty() && i < group->size(); ++i) {
      auto children = search_.tied_children((*group)[i], path, hunt_->trip.folders);
      if (!children.empty()) strong.push_back(children.front());
    }
  }
  if (strong.empty()) return;
  Hunt hunt = std::move(*hunt_);
  hunt_.reset();
  hunting_ = false;
  busy_ = hunt.writers;
  conclude(hunt.trip, strong);
}

void RansomwareResponder::pace(const std::string& path) {
  if (!hunt_ || clock_() > hunt_->until) return;
  auto& hunt = *hunt_;
  if (std::none_of(hunt.trip.folders.begin(), hunt.trip.folders.end(),
                   [&](const std::string& f) { return monitor::path_inside(path, f); })) {
    return;
  }
  std::error_code ec;
  std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) size = typical_size(hunt.trip);  // copied and deleted: the burst's files tell
  const std::uint64_t floor = std::max(MINOR_BYTES, size / MINOR_WRITER_SHARE);
  // The counter holds the bytes written and the page cache dirtied (twice the file), and a little
  // of its own besides.
  const std::uint64_t ceiling = 4 * size + 256 * 1024;
  // Who wrote this file: read and wrote a good part of it since the last count.
  std::vector<std::size_t> wrote;
  for (std::size_t i = 0; i < hunt.writers.size(); ++i) {
    if (hunt.steady[i]) continue;
    const auto io = search_.io_since(hunt.writers[i]);
    if (!io) {
      hunt.steady[i] = true;  // gone, another process by now, or stopped
      continue;
    }
    hunt.writers[i].write_count += io->written;
    const std::uint64_t read_more = io->read >= hunt.reads[i] ? io->read - hunt.reads[i] : 0;
    hunt.reads[i] = io->read;
    if (io->written >= floor && io->written <= ceiling && read_more >= floor) {
      wrote.push_back(i);
    } else {
      hunt.in_step[i] = 0;  // not this file's writer: a writer in step writes every one
    }
  }
  if (wrote.empty()) return;
  // And then nothing: a writer in step sleeps (or reads the next file) after each. Another file
  // counted meanwhile was not its own: the rewrites go on without it.
  if (!sleep_for(PACE_QUIET)) return;
  bool more_counted = false;
  {
    std::lock_guard lock(mutex_);
    more_counted = !paced_.empty();
  }
  std::vector<platform::WriterSuspect> strong;
  for (auto i : wrote) {
    const auto more = search_.written_since(hunt.writers[i]);
    if (!more || *more > 0) {
      hunt.steady[i] = true;
      continue;
    }
    if (more_counted) {
      hunt.in_step[i] = 0;
      continue;
    }
    if (++hunt.in_step[i] >= PACE_MATCHES) {
      strong.push_back(hunt.writers[i]);
      strong.back().in_step = hunt.in_step[i];
    }
  }
  if (strong.empty()) return;
  Hunt done = std::move(hunt);
  hunt_.reset();
  hunting_ = false;
  busy_ = done.writers;
  conclude(done.trip, strong);
}

bool RansomwareResponder::quick_search(const monitor::RewriteTrip& trip) {
  if (spaced_out(trip)) return true;
  if (auto strong = foreseen(trip); !strong.empty()) {
    conclude(trip, strong);
    return true;
  }
  if (newest_first(trip)) return true;
  ensure_sample();
  std::chrono::steady_clock::duration watch_for = QUICK_WATCH;
  auto strong = look(trip, watch_for);
  sampled_ = clock_();
  if (strong.empty()) return false;
  conclude(trip, strong);
  return true;
}

bool RansomwareResponder::newest_first(const monitor::RewriteTrip& trip) {
  // Measured against the first sample only: what a process wrote in its life says nothing of
  // what it writes now.
  if (trip.trigger != "mass_rewrite" || !sample_serves()) return false;
  const std::uint64_t floor = std::max(MINOR_BYTES, typical_size(trip) / MINOR_WRITER_SHARE);
  auto first = search_.newest_tied(trip.folders, floor, true);
  if (!first) return false;
  // One already reported and running again was let go on purpose: the full search weighs it.
  if (reported_.count(std::make_pair(first->pid, first->start_time)) != 0) return false;
  if (mode_ != ResponseMode::ALERT) {
    platform::signal_process(first->pid, first->start_time, platform::ProcessSignal::STOP);
  }
  // The rest: other writers tied now (a stopped one is passed over by the look), weighed with
  // the first as the look weighs what it finds.
  std::chrono::steady_clock::duration no_watching{0};
  auto strong = look(trip, no_watching);
  sampled_ = clock_();
  std::erase_if(strong, [&](const auto& s) { return s.pid == first->pid; });
  std::uint64_t most = first->bytes_written;
  for (const auto& s : strong) most = std::max(most, s.bytes_written);
  std::erase_if(strong, [&](const auto& s) { return s.bytes_written < most / MINOR_WRITER_SHARE; });
  if (first->bytes_written < most / MINOR_WRITER_SHARE) {
    // Far less than another writer tied: a bystander after all, let go at once.
    if (mode_ != ResponseMode::ALERT) {
      platform::signal_process(first->pid, first->start_time, platform::ProcessSignal::CONTINUE);
    }
    if (strong.empty()) return false;
    conclude(trip, strong);
    return true;
  }
  strong.insert(strong.begin(), std::move(*first));
  conclude(trip, strong);
  return true;
}

void RansomwareResponder::long_search(const monitor::RewriteTrip& trip) {
  if (spaced_out(trip)) return;
  if (auto strong = foreseen(trip); !strong.empty()) {
    conclude(trip, strong);
    return;
  }
  if (newest_first(trip)) return;
  ensure_sample();
  std::vector<platform::WriterSuspect> strong;
  auto watching_left = std::chrono::steady_clock::duration(MAX_WATCHING);
  for (int round = 0; round < SEARCH_ROUNDS && strong.empty(); ++round) {
    const auto until = std::chrono::steady_clock::now() + SEARCH_ROUND;
    // Each round watches for at most its share of the time left.
    auto watch_for = std::min<std::chrono::steady_clock::duration>(SEARCH_ROUND, watching_left);
    const auto share = watch_for;
    strong = look(trip, watch_for);
    watching_left -= share - watch_for;
    if (!strong.empty()) break;
    // The queue of a writer just stopped: nobody to wait for.
    if (queued_of_stopped(trip)) break;
    // The events may have been read in one go, right after the first sample, or the writer may
    // be listing a folder: give it time to write again, or look as soon as the watcher sees
    // more.
    if (!pause_until(until)) return;
  }
  sampled_ = clock_();
  conclude(trip, strong);
}

bool RansomwareResponder::explained_by_stopped(const monitor::RewriteTrip& trip,
                                               std::chrono::seconds within) const {
  const auto now = clock_();
  return std::any_of(trip.folders.begin(), trip.folders.end(), [&](const auto& f) {
    return std::any_of(reported_folders_.begin(), reported_folders_.end(), [&](const auto& entry) {
      return now - entry.second <= within &&
             (monitor::path_inside(f, entry.first) || monitor::path_inside(entry.first, f));
    });
  });
}

bool RansomwareResponder::queued_of_stopped(const monitor::RewriteTrip& trip) const {
  // Nobody writing at all after a writer below these folders was stopped, or others busy (a
  // build, a download) but none tied, just after the stop: the files it wrote before the stop,
  // still in the watcher's queue.
  return (nobody_wrote_ && busy_.empty() && explained_by_stopped(trip, INCIDENT_SECONDS)) ||
         explained_by_stopped(trip, QUEUE_SECONDS);
}

void RansomwareResponder::conclude(const monitor::RewriteTrip& trip,
                                   std::vector<platform::WriterSuspect>& strong) {
  const auto now = clock_();
  std::erase_if(reported_,
                [&](const auto& entry) { return now - entry.second > INCIDENT_SECONDS; });
  std::erase_if(reported_folders_,
                [&](const auto& entry) { return now - entry.second > INCIDENT_SECONDS; });

  if (strong.empty()) {
    log_.info("No writer found below %s (%s)", joined(trip.folders, ", ").c_str(),
              trip.trigger.c_str());
    const bool explained = explained_by_stopped(trip, INCIDENT_SECONDS);
    // The files of a writer just stopped: not a failed search, the next trip (a second writer)
    // is searched at once.
    if (queued_of_stopped(trip)) {
      busy_.clear();
      return;
    }
    if (!busy_.empty()) {
      // Busy but untied: watched for what they touch next.
      Hunt hunt{trip, std::exchange(busy_, {}), {}, now + HUNT_SECONDS, {}, {}, {}, {}};
      for (auto& writer : hunt.writers) {
        for (auto& spawner : search_.spawners(writer)) hunt.spawners.push_back(std::move(spawner));
        // Quiet through the search since it was seen writing: the trip's burst was written in
        // step.
        const auto io = search_.io_since(writer);
        hunt.in_step.push_back(io && io->written == 0 ? 1 : 0);
        hunt.steady.push_back(!io || io->written > 0);
        hunt.reads.push_back(io ? io->read : 0);
        if (io) writer.write_count += io->written;
      }
      hunt_ = std::move(hunt);
      hunting_ = true;
    }
    retry_pause_ = retry_pause_.count() == 0
                       ? FIRST_RETRY_PAUSE
                       : std::min<std::chrono::milliseconds>(retry_pause_ * 2, MAX_RETRY_PAUSE);
    quiet_until_ = now + retry_pause_;
    if (trip.trigger == "mass_rewrite" && !explained &&
        (!unknown_reported_ || now - *unknown_reported_ > INCIDENT_SECONDS)) {
      unknown_reported_ = now;
      report_unknown(trip);
    }
    return;
  }
  retry_pause_ = std::chrono::milliseconds(0);
  forecast_.reset();
  hunt_.reset();
  hunting_ = false;
  // The writers found are stopped at once (and again with the rest below): finding the rest of
  // the incident reads much of /proc, and a fast writer rewrites a file every millisecond. One
  // already reported and running again was let go on purpose.
  if (mode_ != ResponseMode::ALERT) {
    for (const auto& suspect : strong) {
      if (reported_.count(std::make_pair(suspect.pid, suspect.start_time)) == 0) {
        platform::signal_process(suspect.pid, suspect.start_time, platform::ProcessSignal::STOP);
      }
    }
  }
  gather(strong);
  busy_.clear();
  bool all_stopped = true;
  std::vector<platform::WriterSuspect> incident;
  for (auto& suspect : strong) {
    auto key = std::make_pair(suspect.pid, suspect.start_time);
    if (reported_.count(key) != 0) {
      all_stopped = false;  // the same incident, and still writing
      continue;
    }
    reported_[key] = now;
    incident.push_back(std::move(suspect));
  }
  auto failures = stop_all(incident);
  for (std::size_t i = 0; i < incident.size(); ++i) {
    std::optional<std::string> failure;
    if (auto f = failures.find(i); f != failures.end()) failure = f->second;
    if (!report(incident[i], trip, failure)) all_stopped = false;
  }
  for (const auto& folder : trip.folders) reported_folders_.emplace_back(folder, now);
  // A writer left running trips again every few files: those trips are the same incident.
  quiet_until_ = all_stopped ? std::nullopt : std::optional(now + SEARCH_SPACING);
}

std::map<std::size_t, std::string> RansomwareResponder::stop_all(
    const std::vector<platform::WriterSuspect>& incident) {
  std::map<std::size_t, std::string> failures;
  if (mode_ == ResponseMode::ALERT || incident.empty()) return failures;
  // Each process first, the spawners before the workers (a loop stopped first starts no new
  // worker): checking a process group reads every process, and the incident's workers write on
  // meanwhile.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < incident.size(); ++i) {
      const bool spawner = incident[i].spawned != 0;
      if (spawner != (pass == 0)) continue;
      if (auto failure = platform::signal_process(incident[i].pid, incident[i].start_time,
                                                  platform::ProcessSignal::STOP)) {
        failures[i] = *failure;
      }
    }
  }
  // Then one signal for a process group that holds only the incident's kind (a script run under
  // job control, an xargs of workers), for a worker started meanwhile; the leader must be one of
  // them. Its members count as stopped.
  std::vector<int> signalled;
  for (const auto& leader : incident) {
    if (std::find(signalled.begin(), signalled.end(), leader.group) != signalled.end()) continue;
    if (!search_.group_to_signal(leader.group, leader)) continue;
    if (platform::signal_group(leader.group, leader.start_time, platform::ProcessSignal::STOP)) {
      continue;
    }
    signalled.push_back(leader.group);
    std::erase_if(failures, [&](const auto& f) { return incident[f.first].group == leader.group; });
  }
  return failures;
}

bool RansomwareResponder::report(platform::WriterSuspect& suspect, const monitor::RewriteTrip& trip,
                                 std::optional<std::string> failure) {
  // Stopped first (all of the incident), described afterwards: every moment counts, and a
  // stopped process can still be read (a killed one no longer can, so kill mode pauses,
  // describes, then kills).
  std::string_view verb = "detected";
  search_.describe(suspect);
  if (mode_ == ResponseMode::KILL) {
    auto killed =
        platform::signal_process(suspect.pid, suspect.start_time, platform::ProcessSignal::KILL);
    failure = killed ? killed : std::nullopt;
  }
  if (mode_ != ResponseMode::ALERT && !failure) {
    verb = mode_ == ResponseMode::PAUSE ? "paused" : "killed";
  }
  const std::string pid = std::to_string(suspect.pid);
  const std::string folders = joined(trip.folders, ", ");

  Json evidence = Json::object();
  if (suspect.open_file) evidence["open_file"] = *suspect.open_file;
  if (suspect.argument) evidence["argument"] = *suspect.argument;
  evidence["bytes_written"] = suspect.bytes_written;
  evidence["cwd_inside"] = suspect.cwd_inside;
  if (suspect.in_step > 0) evidence["files_written_in_step"] = suspect.in_step;
  if (suspect.spawned != 0) evidence["spawner_of"] = suspect.spawned;

  std::string fix;
  if (verb == "paused") {
    fix = "The process is paused. If it is yours and legitimate, resume it: kill -CONT " + pid +
          ". Otherwise end it: kill -KILL " + pid +
          ", disconnect from the network and restore the changed files from a backup.";
  } else if (verb == "killed") {
    fix = "The process was killed (kill -KILL " + pid +
          "). Disconnect from the network and restore the changed files from a backup; do NOT "
          "pay ransom.";
  } else {
    fix = "The process is still running. Pause it now: kill -STOP " + pid +
          " (resume with kill -CONT " + pid + "), or end it: kill -KILL " + pid +
          "; then disconnect from the network and restore the changed files from a backup.";
  }

  Json details = Json::object();
  details["pid"] = suspect.pid;
  details["name"] = suspect.name;
  details["exe"] = suspect.exe;
  details["cmdline"] = first_characters(joined(suspect.arguments, " "), MAX_CMDLINE_CHARACTERS);
  details["evidence"] = std::move(evidence);
  details["files_changed"] = trip.files;
  details["trigger"] = trip.trigger;
  details["action"] = verb == "detected" ? "none" : std::string(verb);
  if (failure) details["action_error"] = *failure;
  details["fix"] = std::move(fix);

  std::string description =
      suspect.spawned != 0
          ? suspect.name + " (pid " + pid + ") runs the process " +
                std::to_string(suspect.spawned) + " that is rewriting files below " + folders
      : trip.trigger == "canary"
          ? suspect.name + " (pid " + pid + ") changed a ransomware canary below " + folders
          : suspect.name + " (pid " + pid + ") is rewriting files below " + folders +
                " with content that looks encrypted";
  if (failure) {
    log_.warning("Could not %s pid %s: %s", std::string(response_mode_name(mode_)).c_str(),
                 pid.c_str(), failure->c_str());
  }
  alerts_.emit(Alert(Severity::CRITICAL, AlertCategory::FILE_INTEGRITY,
                     "Ransomware activity " + std::string(verb) + ": " + suspect.name,
                     std::move(description), "ransomware_monitor", std::move(details)));
  return verb != "detected";
}

void RansomwareResponder::report_unknown(const monitor::RewriteTrip& trip) {
  Json details = Json::object();
  details["evidence"] = "no process of this user could be tied to the folders";
  details["files_changed"] = trip.files;
  details["trigger"] = trip.trigger;
  details["action"] = "none";
  details["fix"] =
      "Look for the program that is changing these files and end it; disconnect from the network "
      "and restore the changed files from a backup.";
  alerts_.emit(Alert(Severity::CRITICAL, AlertCategory::FILE_INTEGRITY,
                     "Ransomware activity detected: unknown process",
                     "Files below " + joined(trip.folders, ", ") +
                         " are being rewritten with content that looks encrypted",
                     "ransomware_monitor", std::move(details)));
}

}  // namespace endpoint::response
