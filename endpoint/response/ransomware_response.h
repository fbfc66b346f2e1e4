// What the agent does about ransomware at work: find the process that is writing below the
// folders that tripped, and (as the response mode says) only name it, pause it or kill it, with
// one critical alert per incident.
//
// Only processes tied to the folders (a file below them open, the working directory below them,
// or an argument naming a file below them) and that wrote much since the first sample (see
// MINOR_BYTES, weighed against every process that wrote) are acted upon; processes of other
// users, the agent, pid 1, the session leader and the agent's ancestors are never even examined
// (see platform::WriterSearch). With a writer come the processes that spawn it (a shell loop,
// xargs: its ancestors in its process group below the session leader) and its busy siblings (the
// other workers of one parent or group); all of an incident are stopped at once (the whole
// process group with one signal where it holds only them), the spawners first, and then
// described and reported, one alert each.
//
// A search that finds writers busy but not tied to the folders (one between two files, a slow
// encryptor asleep) goes on hunting for HUNT_SECONDS: each read of an existing file below the
// folders (`touched`, at most once per HUNT_SPACING) looks whether one of those busy writers holds
// a file below the folders open, or a child of one of them or of their spawners holds that very
// file open or names a file below the folders as its work (a loop's worker: what a loop's reaped
// workers wrote is added to its own counter, so the loop itself looks busy); the first that does
// is the writer of the incident. Each look of a search does the same for the children of the
// busiest untied writers. A slow encryptor holds each file open for a moment and sleeps between
// them, and the watcher sees the file only once it is done: it is tied by its pace instead. At
// each file counted during the hunt (`counted`), the busy writers' counters are read: one that
// read and wrote at least a good part of that file since the last count (and wrote not much more
// than it), and then nothing at all for PACE_QUIET while no other file was counted, writes in step
// with the rewrites; PACE_MATCHES such files in a row (the trip's own
// burst counting as one when it was quiet through the search) tie it: a file counted that it did
// not write starts it over (whatever else writes now and then matches no run of files). A process
// that writes all the time (a download, a build) is never quiet, and one that wrote and was not
// quiet afterwards is never tied by its pace in that hunt. A process that wrote little is never
// among them, whatever it holds open. A process already reported within INCIDENT_SECONDS adds
// nothing. When no such process is found, a mass rewrite is still reported once per
// INCIDENT_SECONDS without a name, unless a writer below the same folders was reported within that
// time (the files of a stopped writer still in the watcher's queue); a canary trip is not (its own
// alert has told the user).
//
// The search: at the first sign (`prepare`) a look at the newest processes first (see
// `newest_first`), then a sample of every candidate's write counter, and
// LOOK_AHEAD after it a look at who wrote since below that folder, the first sample kept: the
// writers tied then that are still writing at a trip there within FORECAST_LIFETIME (and wrote a
// good part of one of its files by the look) are the trip's writers at once, with no new sample.
// Otherwise, for a mass rewrite, the newest processes are read first, and the first of them
// tied that wrote a good part of one of the files since the first sample is stopped at once: a
// single writer started lately is caught with a few reads instead of a sample of every process.
// A full look then finds the rest of the incident, and lets the first go again (SIGCONT, no
// alert) when another tied one wrote far more. The first look at the first sign has no sample to
// measure against: it takes the newest process started within the last minute that wrote a good
// part of the file counted in its life, and at the trip only when it is still writing and the
// file it held then is one of the trip's (a process holding a document open holds the same one
// all along). Otherwise at the trip up to SEARCH_ROUNDS rounds of SEARCH_ROUND, each a fresh sample
// of who wrote and, while none of them is tied yet, close watching of those that did (a writer that
// opens each file for a moment is mostly caught between two files). Rounds span about 100 ms, so a
// writer that lists a large folder after touching a canary, before it writes again, is still found.
// After a search that left its writer running (alert mode, or a signal refused), the trips of
// the next SEARCH_SPACING start none; after a search that found nothing, the next waits a
// little longer each time (up to MAX_RETRY_PAUSE), so that a writer the agent may not name costs
// a bounded share of a core; after writers were stopped, the next trip searches at once (a
// second writer is caught as quickly as the first).
//
// Threads: `prepare`, `respond`, `touched` and `counted` are called on the file watcher's dispatch
// thread and never block it: they hand the work to the responder's own search thread, started by
// `start`, which alone touches the search and the incident records. Trips that arrive during a
// search are merged into one that is handled after it. `stop` ends the thread, cutting a search
// short; a trip handed over after `stop` is dropped. Failure: a process that vanished or may not be
// signalled is reported as found but not stopped, with the system's error in the alert.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/logging.h"
#include "endpoint/monitor/alert_manager.h"
#include "endpoint/monitor/rewrite_detector.h"
#include "platform/writer_processes.h"

namespace endpoint::response {

enum class ResponseMode { ALERT, PAUSE, KILL };

inline constexpr std::string_view RESPONSE_VARIABLE = "HALVEX_RANSOMWARE_RESPONSE";
inline constexpr std::chrono::seconds INCIDENT_SECONDS{60};
inline constexpr std::size_t MAX_SUSPECTS = 8;
inline constexpr std::chrono::seconds HUNT_SECONDS{60};
inline constexpr std::chrono::milliseconds HUNT_SPACING{1};
inline constexpr std::chrono::milliseconds PACE_QUIET{30};
inline constexpr int PACE_MATCHES = 2;
// Of a mass rewrite, a tied process that wrote less than MINOR_BYTES, or than 1/MINOR_WRITER_SHARE
// of what the busiest tied one wrote, is not acted upon.
inline constexpr std::uint64_t MINOR_BYTES = 1024;
inline constexpr std::uint64_t MINOR_WRITER_SHARE = 4;
inline constexpr std::size_t MAX_CMDLINE_CHARACTERS = 500;
inline constexpr int SEARCH_ROUNDS = 7;
inline constexpr std::chrono::milliseconds SEARCH_ROUND{15};
// Close watching of untied writers, per search at most (it keeps a core busy while it lasts).
inline constexpr std::chrono::milliseconds MAX_WATCHING{30};
inline constexpr std::chrono::milliseconds QUICK_WATCH{2};
inline constexpr std::size_t MAX_WATCHED_WRITERS = 64;
inline constexpr std::chrono::seconds SEARCH_SPACING{1};
inline constexpr std::chrono::milliseconds FIRST_RETRY_PAUSE{100};
inline constexpr std::chrono::seconds MAX_RETRY_PAUSE{2};
// The look ahead comes this long after the first sample (the writer has written more by then) and
// serves a trip for FORECAST_LIFETIME.
inline constexpr std::chrono::milliseconds LOOK_AHEAD{1};
inline constexpr std::chrono::seconds FORECAST_LIFETIME{2};
// The files a stopped writer left in the watcher's queue reach the detector within this.
inline constexpr std::chrono::seconds QUEUE_SECONDS{3};

// "alert", "pause" or "kill" (exactly); nullopt for anything else.
std::optional<ResponseMode> parse_response_mode(std::string_view text);
std::string_view response_mode_name(ResponseMode mode);

// The first `limit` characters of UTF-8 text (a character cut in two is dropped).
std::string first_characters(std::string_view text, std::size_t limit);

class RansomwareResponder {
 public:
  RansomwareResponder(monitor::AlertManager& alerts, ResponseMode mode,
                      platform::WriterSearch& search, monitor::SteadyClock clock);
  ~RansomwareResponder();
  RansomwareResponder(const RansomwareResponder&) = delete;
  RansomwareResponder& operator=(const RansomwareResponder&) = delete;

  // Starts the search thread. Once.
  void start();
  // Ends the search thread, waiting for it (a search in progress stops at its next step).
  void stop();

  // Suspicious writing has begun below the watched `folder` (`path` counted): the first sample of
  // the write counters is taken now, on the search thread (unless one of the last few seconds
  // serves), and a moment later a look ahead for the writer (see LOOK_AHEAD).
  void prepare(const std::string& folder, const std::string& path);
  // Finds the writers below `trip.folders` and responds.
  void respond(const monitor::RewriteTrip& trip);
  // An existing file below the folders was read (on the watcher's thread; cheap unless hunting).
  void touched(const std::string& path);
  // A file below the folders was counted as rewritten (on the watcher's thread; cheap unless
  // hunting).
  void counted(const std::string& path);

  ResponseMode mode() const { return mode_; }

 private:
  // The search thread: takes the trips handed over and searches at length.
  void run();
  // Each of these with work_mutex_ held.
  bool spaced_out(const monitor::RewriteTrip& trip) const;
  void ensure_sample();
  bool sample_serves() const;
  // What a file was like when a writer of the first look held it: whether it stood, and its
  // inode, size and modification time.
  struct FileMark {
    bool present = false;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
  };
  static FileMark mark_of(const std::string& path);
  // Whether the writer of the first look was at the burst's files: the file it held then has been
  // counted, changed or gone since.
  static bool held_a_burst_file(const platform::WriterSuspect& writer, const FileMark& then,
                                const monitor::RewriteTrip& trip);
  // At the first count: the newest writer tied to the folders (see newest_first) is foreseen.
  void first_look(const monitor::RewriteTrip& first);
  void take_sample();
  // The look ahead, after the first sample: who writes below `first.folders` now.
  void look_ahead(const monitor::RewriteTrip& first);
  // The writers of the look ahead for `trip`'s folders that are still writing; none when there
  // is no recent look ahead there.
  std::vector<platform::WriterSuspect> foreseen(const monitor::RewriteTrip& trip);
  // One sample of who wrote: those tied to the folders among the busiest writers, at most
  // MAX_SUSPECTS, after watching the busiest untied ones for up to `watch_for` when none is tied
  // at once (the time spent watching is taken off it). Processes found stopped are passed over:
  // whatever they wrote, they write no more.
  std::vector<platform::WriterSuspect> look(const monitor::RewriteTrip& trip,
                                            std::chrono::steady_clock::duration& watch_for,
                                            bool ahead = false);
  // Adds `suspect` to the busy writers of the search, unless it is there already or they are
  // MAX_WATCHED_WRITERS.
  void keep_busy(const platform::WriterSuspect& suspect);
  // Adds the spawners of every writer of `strong`, and the busy writers of the last look that
  // share a parent or a process group with one.
  void gather(std::vector<platform::WriterSuspect>& strong);
  // On the watcher's thread: one look (with QUICK_WATCH of watching), and the response when it
  // finds the writer; false when it is for the search thread to look longer.
  bool quick_search(const monitor::RewriteTrip& trip);
  void long_search(const monitor::RewriteTrip& trip);
  // The newest tied writer of a mass rewrite stopped at once, and the response with the rest of
  // the incident; false when there is none (or no first sample to measure against).
  bool newest_first(const monitor::RewriteTrip& trip);
  // Acts on what a search found (nothing included) and keeps the incident records.
  void conclude(const monitor::RewriteTrip& trip, std::vector<platform::WriterSuspect>& strong);
  // Whether a writer below the folders of `trip` was reported within `within`.
  bool explained_by_stopped(const monitor::RewriteTrip& trip, std::chrono::seconds within) const;
  // Whether the last look, finding nobody tied, saw only what a writer stopped lately left in the
  // watcher's queue.
  bool queued_of_stopped(const monitor::RewriteTrip& trip) const;
  // Waits until `until`, a nudge (the watcher saw more) or a stop; false on a stop.
  bool pause_until(std::chrono::steady_clock::time_point until);
  bool stopping();
  // Stops every process of `incident` at once (spawners first); the error of each that could
  // not be stopped, by index.
  std::map<std::size_t, std::string> stop_all(const std::vector<platform::WriterSuspect>& incident);
  // Describes and reports one writer (and kills it in kill mode); true when it was stopped.
  bool report(platform::WriterSuspect& suspect, const monitor::RewriteTrip& trip,
              std::optional<std::string> failure);
  void report_unknown(const monitor::RewriteTrip& trip);
  // With the hunt on: which busy writers wrote `path` in step (see above); the response when
  // one is tied.
  void pace(const std::string& path);
  // Waits `span` unless stopped (nudges do not shorten it); false on a stop.
  bool sleep_for(std::chrono::steady_clock::duration span);

  monitor::AlertManager& alerts_;
  const ResponseMode mode_;
  platform::WriterSearch& search_;
  monitor::SteadyClock clock_;
  common::logging::Logger& log_;

  std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_.
  bool stopping_ = false;
  bool nudged_ = false;
  bool sample_wanted_ = false;
  std::string paced_;                 // the last file counted during a hunt, for `pace`
  monitor::RewriteTrip sample_trip_;  // the folder and file of the first count
  std::optional<monitor::RewriteTrip> pending_;

  // Held by whoever searches: the watcher's thread only ever tries it (it never waits for the
  // search thread), the search thread takes it for a whole search.
  std::mutex work_mutex_;
  // Guarded by work_mutex_.
  std::optional<monitor::SteadyTime> sampled_;
  std::optional<monitor::SteadyTime> quiet_until_;  // mass-rewrite trips start no search before
  std::chrono::milliseconds retry_pause_{0};
  std::map<std::pair<int, std::uint64_t>, monitor::SteadyTime> reported_;  // process -> when
  // Folders below which writers were reported, and when.
  std::vector<std::pair<std::string, monitor::SteadyTime>> reported_folders_;
  std::optional<monitor::SteadyTime> unknown_reported_;
  std::vector<platform::WriterSuspect> busy_;  // of the last look: busy, untied, major
  // What the look ahead found: the tied writers, and the busy untied ones.
  struct Forecast {
    monitor::SteadyTime at;
    std::string folder;
    std::vector<platform::WriterSuspect> writers;
    std::vector<platform::WriterSuspect> busy;
    std::vector<FileMark> marks;  // per writer of the first look (by all it wrote)
  };
  std::optional<Forecast> forecast_;
  bool nobody_wrote_ = false;  // the last look found no running writer
  // The hunt after a search that found busy writers but tied none.
  struct Hunt {
    monitor::RewriteTrip trip;
    std::vector<platform::WriterSuspect> writers;
    std::vector<platform::WriterSuspect> spawners;
    monitor::SteadyTime until;
    std::chrono::steady_clock::time_point last_look;
    std::string last_path;
    // Per writer: files written in step so far, and whether it wrote and was not quiet after.
    std::vector<int> in_step;
    std::vector<bool> steady;
    std::vector<std::uint64_t> reads;  // its read counter at the last count
  };
  std::optional<Hunt> hunt_;
  std::atomic<bool> hunting_{false};
  std::thread thread_;
};

}  // namespace endpoint::response
