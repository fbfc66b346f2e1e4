// The inotify watcher on real temporary directories.
#include "platform/fs_watcher.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watch_fixtures.h"

namespace {

namespace fs = std::filesystem;
using common::logging::Level;
using testing_support::log_lines;
using testing_support::RecordedLog;
using testing_support::TempDir;
using testing_support::wait_until;

// One delivered callback as the tests see it; the defaulted operator== lets a whole step's list be
// checked with a single EXPECT_EQ, and moved defaults to false so most expected entries need only
// three fields.
struct Seen {
  std::string kind;
  std::string path;
  bool is_directory;
  bool moved = false;
  bool operator==(const Seen&) const = default;
};

// Lets gtest print a Seen in failure messages, adding the directory and moved marks only when they
// are set.
std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << s.kind << " " << s.path << (s.is_directory ? " (dir)" : "")
             << (s.moved ? " (moved)" : "");
}

// Records events in order. Events for names starting with ".sentinel" are not recorded: they
// mark how far the dispatch thread has come (events arrive in order).
class Recorder : public platform::FsEventHandler {
 public:
  // Every callback goes through add with a kind label, so events of all kinds share one list and
  // keep their delivery order.
  void on_created(const platform::FsEvent& e) override { add("created", e); }
  void on_modified(const platform::FsEvent& e) override { add("modified", e); }
  void on_deleted(const platform::FsEvent& e) override { add("deleted", e); }
  // Close-after-write events are kept only when record_closes is set; otherwise every exact list
  // below would need a "closed" entry after each write.
  void on_write_closed(const platform::FsEvent& e) override {
    if (record_closes) add("closed", e);
  }

  bool record_closes = false;

  // Swaps the list out under the lock, so an event added by the dispatch thread at the same moment
  // lands either in the returned list or in the next one, and none is lost.
  std::vector<Seen> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  // A copy taken under the lock, for polling from the test thread while the dispatch thread keeps
  // adding.
  std::vector<Seen> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Order-free membership test, for cases where the order of delivery is not fixed.
  bool saw(const Seen& s) {
    auto all = events();
    return std::find(all.begin(), all.end(), s) != all.end();
  }

  // Creates a sentinel file in `dir` (a directory this recorder watches) and waits until its
  // event arrived: every event caused before it has been delivered by then.
  void settle(const fs::path& dir) {
    // The counter gives each sentinel a new name, so the event of an earlier sentinel cannot end a
    // later wait.
    std::string name = ".sentinel" + std::to_string(++sentinel_count_);
    // Creating and writing the file produces its events; whichever kind reaches add first marks
    // the sentinel as seen.
    std::ofstream(dir / name).put('x');
    // Reads the sentinel set under the same mutex add uses; a failed ASSERT here ends only settle,
    // with the sentinel's path in the message.
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lock(mutex_);
      return sentinels_.count(name) > 0;
    })) << "no event for "
        << (dir / name);
  }

 protected:
  // Virtual so subclasses can block or throw before recording; the check below is a prefix test on
  // the file name alone, so a sentinel is recognised in any watched directory.
  virtual void add(const char* kind, const platform::FsEvent& e) {
    std::string name = fs::path(e.path).filename().string();
    std::lock_guard lock(mutex_);
    // Sentinels go to the set and never to the list, so no expected list has to mention them.
    if (name.rfind(".sentinel", 0) == 0) {
      sentinels_.insert(name);
      return;
    }
    events_.push_back(Seen{kind, e.path, e.is_directory, e.moved});
  }

  std::mutex mutex_;
  std::vector<Seen> events_;
  std::set<std::string> sentinels_;
  int sentinel_count_ = 0;
};

// A raw open and one write with O_APPEND; without O_CREAT a missing file fails the assertion
// instead of being made, and the steps below expect exactly one modified and one closed entry from
// a call.
void append(const fs::path& file, const std::string& text = "x") {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << file;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// O_EXCL makes an existing file fail the assertion, so every call is a real creation.
void create(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << file;
  ::close(fd);
}

// Every watcher in these tests logs through this one named logger, which the RecordedLog instances
// read back.
common::logging::Logger& test_log() { return common::logging::get_logger("test.fs_watcher"); }

// Runs a table of actions one at a time; after each, settle waits for a sentinel and take empties
// the list, so each step's expected list holds only the events that step caused, in order.
TEST(FsWatcher, ReportsEachKindOnceInOrderAndMovesAsDeletedAndCreated) {
  TempDir dir;
  // A second, unwatched directory, so moves can cross the edge of the watched tree in both
  // directions.
  TempDir outside;
  const fs::path root = dir.path();
  fs::create_directory(root / "sub");
  create(root / "sub" / "b.txt");
  create(outside / "dropped");

  Recorder rec;
  rec.record_closes = true;
  auto watcher = platform::make_fs_watcher(test_log());
  // The last argument is true here and false in the non-recursive test below.
  watcher->schedule(rec, root, true);
  watcher->start();

  auto p = [&](const char* rel) { return (root / rel).string(); };
  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<Seen> expected;
  };
  // Entries with a fourth field true are moves: a rename inside the tree gives deleted then
  // created, a move across the edge only the side that lies inside; a read-only open gives
  // nothing, and a mode change gives modified with no close.
  const std::vector<Step> steps = {
      {"create a file",
       [&] { create(root / "a.txt"); },
       {{"created", p("a.txt"), false}, {"closed", p("a.txt"), false}}},
      {"write to it",
       [&] { append(root / "a.txt"); },
       {{"modified", p("a.txt"), false}, {"closed", p("a.txt"), false}}},
      {"open it for reading only", [&] { ASSERT_TRUE(std::ifstream(root / "a.txt").good()); }, {}},
      {"change its mode",
       [&] { fs::permissions(root / "a.txt", fs::perms::owner_all); },
       {{"modified", p("a.txt"), false}}},
      {"write in a subdirectory that existed at start",
       [&] { append(root / "sub/b.txt"); },
       {{"modified", p("sub/b.txt"), false}, {"closed", p("sub/b.txt"), false}}},
      {"make a directory", [&] { fs::create_directory(root / "d"); }, {{"created", p("d"), true}}},
      {"remove it", [&] { fs::remove(root / "d"); }, {{"deleted", p("d"), true}}},
      {"rename a file",
       [&] { fs::rename(root / "a.txt", root / "c.txt"); },
       {{"deleted", p("a.txt"), false, true}, {"created", p("c.txt"), false, true}}},
      {"move a file in",
       [&] { fs::rename(outside / "dropped", root / "dropped"); },
       {{"created", p("dropped"), false, true}}},
      {"move a file over another",
       [&] { fs::rename(root / "dropped", root / "c.txt"); },
       {{"deleted", p("dropped"), false, true}, {"created", p("c.txt"), false, true}}},
      {"move a file out",
       [&] { fs::rename(root / "c.txt", outside / "c.txt"); },
       {{"deleted", p("c.txt"), false, true}}},
      {"create and delete a file",
       [&] {
         // Created and removed before the watcher reads anything: the expected list still has
         // created, closed and deleted, in that order.
         create(root / "e");
         fs::remove(root / "e");
       },
       {{"created", p("e"), false}, {"closed", p("e"), false}, {"deleted", p("e"), false}}},
      {"rename a directory inside the tree",
       [&] { fs::rename(root / "sub", root / "sub2"); },
       {{"deleted", p("sub"), true, true},
        {"created", p("sub2"), true, true},
        {"created", p("sub2/b.txt"), false, true}}},
      {"write in the renamed directory",
       [&] { append(root / "sub2/b.txt"); },
       {{"modified", p("sub2/b.txt"), false}, {"closed", p("sub2/b.txt"), false}}},
      {"create a symbolic link",
       [&] { fs::create_symlink("/dev/zero", root / "link"); },
       {{"created", p("link"), false}}},
      {"make a FIFO",
       [&] { ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0); },
       {{"created", p("fifo"), false}}},
  };
  // SCOPED_TRACE puts the step's description on any failure inside the loop.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    rec.settle(root);
    EXPECT_EQ(rec.take(), step.expected);
  }
  // The idle stop succeeds; compare the busy-handler case, where it returns false.
  EXPECT_TRUE(watcher->stop());
}

// Only entries of root itself are reported: nothing inside "old", which existed at start, or
// inside "new", made later.
TEST(FsWatcher, NonRecursiveWatchSeesOnlyItsOwnEntries) {
  TempDir dir;
  const fs::path root = dir.path();
  fs::create_directory(root / "old");

  Recorder rec;
  auto watcher = platform::make_fs_watcher(test_log());
  watcher->schedule(rec, root, false);
  watcher->start();

  // Inside an existing subdirectory: not reported by a non-recursive watch.
  create(root / "old" / "x");
  fs::create_directory(root / "new");
  // "new" is reported as created, but it gets no watch of its own, so this file is not.
  create(root / "new" / "y");
  create(root / "z");
  rec.settle(root);
  EXPECT_EQ(rec.take(), (std::vector<Seen>{{"created", (root / "new").string(), true},
                                           {"created", (root / "z").string(), false}}));
}

// New directories made under the root and directories moved in are watched with their contents; a
// directory moved out stops being watched.
TEST(FsWatcher, RecursiveWatchFollowsNewAndMovedDirectories) {
  TempDir dir;
  TempDir outside;
  const fs::path root = dir.path();
  Recorder rec;
  auto watcher = platform::make_fs_watcher(test_log());
  watcher->schedule(rec, root, true);
  watcher->start();

  // Created in one go: the files may stand before their directory's watch does.
  fs::create_directories(root / "a/b/c");
  // These files may appear before the watch on their new directory exists, yet each must still be
  // reported as created.
  create(root / "a/b/x.sh");
  create(root / "a/b/c/y");
  rec.settle(root);
  // Checks presence only, since the order of these five entries is not fixed.
  for (auto [rel, is_dir] : std::vector<std::pair<const char*, bool>>{
           {"a", true}, {"a/b", true}, {"a/b/c", true}, {"a/b/x.sh", false}, {"a/b/c/y", false}}) {
    EXPECT_TRUE(rec.saw({"created", (root / rel).string(), is_dir})) << rel;
  }
  // Drops whatever else arrived, so the later steps can compare exact lists.
  rec.take();

  // The new directories are watched from now on.
  append(root / "a/b/c/y");
  rec.settle(root);
  EXPECT_EQ(rec.take(), (std::vector<Seen>{{"modified", (root / "a/b/c/y").string(), false}}));

  // Moved in: reported with what it holds, watched afterwards. Moved out: no longer watched.
  fs::create_directories(outside / "m/n");
  create(outside / "m/n/f");
  // A populated tree moved in at once: the directory and everything under it come back as created
  // with moved set.
  fs::rename(outside / "m", root / "m");
  rec.settle(root);
  auto moved_in = rec.take();
  // Sorted by path, since the order in which the tree's contents are reported is not checked.
  std::sort(moved_in.begin(), moved_in.end(),
            [](const Seen& a, const Seen& b) { return a.path < b.path; });
  EXPECT_EQ(moved_in, (std::vector<Seen>{{"created", (root / "m").string(), true, true},
                                         {"created", (root / "m/n").string(), true, true},
                                         {"created", (root / "m/n/f").string(), false, true}}));
  // Moving "a" out gives a single deleted entry for "a", none for what it holds.
  fs::rename(root / "a", outside / "a");
  rec.settle(root);
  EXPECT_EQ(rec.take(), (std::vector<Seen>{{"deleted", (root / "a").string(), true, true}}));
  append(root / "m/n/f");
  // A write in the moved-out tree must give nothing: only the write under "m" appears, so the
  // moved-in tree gained watches and the moved-out one lost them.
  append(outside / "a/b/c/y");
  rec.settle(root);
  EXPECT_EQ(rec.take(), (std::vector<Seen>{{"modified", (root / "m/n/f").string(), false}}));
  EXPECT_TRUE(watcher->stop());
}

// Three handlers, two on the same directory with different recursion and one on a single file,
// each receive their own copy of an event.
TEST(FsWatcher, EveryWatchOfAPathGetsItsOwnEventAndFilesCanBeWatched) {
  TempDir dir;
  const fs::path root = dir.path();
  create(root / "watched.conf");
  Recorder first;
  Recorder second;
  Recorder file;
  auto watcher = platform::make_fs_watcher(test_log());
  watcher->schedule(first, root, true);
  watcher->schedule(second, root, false);
  // A plain file can be scheduled directly; its handler gets events for that file only.
  watcher->schedule(file, root / "watched.conf", false);
  watcher->start();

  create(root / "new.txt");
  append(root / "watched.conf");
  // Each recorder waits for its own sentinel: both directory watches see it, and each records it
  // separately.
  first.settle(root);
  second.settle(root);
  const std::vector<Seen> in_dir = {{"created", (root / "new.txt").string(), false},
                                    {"modified", (root / "watched.conf").string(), false}};
  EXPECT_EQ(first.take(), in_dir);
  EXPECT_EQ(second.take(), in_dir);
  // The file handler never sees sentinels, which are made in root, so it is polled until its event
  // arrives.
  ASSERT_TRUE(wait_until([&] { return !file.events().empty(); }));
  EXPECT_EQ(file.take(),
            (std::vector<Seen>{{"modified", (root / "watched.conf").string(), false}}));

  fs::remove(root / "watched.conf");
  // Removing the watched file itself is reported to the file's handler as deleted.
  ASSERT_TRUE(wait_until([&] {
    return file.saw({"deleted", (root / "watched.conf").string(), false});
  }));
  EXPECT_TRUE(watcher->stop());
}

TEST(FsWatcher, DeletedWatchedDirectoryEndsItsWatchQuietly) {
  TempDir dir;
  TempDir other;
  fs::create_directories(dir / "tree/inner");
  create(dir / "tree/inner/f");
  RecordedLog log;
  Recorder rec;
  auto watcher = platform::make_fs_watcher(test_log());
  // The same recorder also watches "other", which stays in place for settling once "tree" is gone.
  watcher->schedule(rec, dir / "tree", true);
  watcher->schedule(rec, other.path(), false);
  watcher->start();

  fs::remove_all(dir / "tree");
  // The sentinel goes in "other" because the tree directory no longer exists.
  rec.settle(other.path());
  // The files and subdirectories under the root are reported deleted, the watched root itself is
  // not, and there are no errors.
  EXPECT_EQ(rec.take(), (std::vector<Seen>{{"deleted", (dir / "tree/inner/f").string(), false},
                                           {"deleted", (dir / "tree/inner").string(), true}}));

  // A directory made again at the same place is not watched.
  fs::create_directories(dir / "tree");
  create(dir / "tree/g");
  rec.settle(other.path());
  EXPECT_TRUE(rec.take().empty());
  EXPECT_TRUE(watcher->stop());
  // The vanished root must produce no warning-level log line of any content.
  EXPECT_TRUE(log_lines(log, "", Level::WARNING).empty());
}

// A root that does not exist at start is logged and skipped, and the watch scheduled after it
// still works.
TEST(FsWatcher, MissingRootIsLoggedAndTheOtherWatchesGoOn) {
  TempDir dir;
  RecordedLog log;
  Recorder rec;
  auto watcher = platform::make_fs_watcher(test_log());
  watcher->schedule(rec, dir / "absent", true);
  watcher->schedule(rec, dir.path(), false);
  watcher->start();
  // Checked straight after start without waiting, so the warning is written during start; it names
  // the missing path, exactly once.
  EXPECT_EQ(log_lines(log, (dir / "absent").string(), Level::WARNING).size(), 1u);
  create(dir / "here");
  rec.settle(dir.path());
  EXPECT_EQ(rec.take(), (std::vector<Seen>{{"created", (dir / "here").string(), false}}));
}

// Ticks come while a handler asks for them, with no event needed, and stop when it no longer
// does; an event brings one again.
class TickCounter : public Recorder {
 public:
  // fetch_add returns the count before this tick, so the n-th tick returns n < wanted; with wanted
  // 4, ticks 1 to 3 ask for more and tick 4 asks for none, giving exactly four.
  bool on_tick() override { return ticks.fetch_add(1) + 1 < wanted.load(); }
  // Atomic because the dispatch thread counts and the test thread reads.
  std::atomic<int> ticks{0};
  std::atomic<int> wanted{0};
};

TEST(FsWatcher, TicksComeWhileAHandlerAsksForThem) {
  TempDir dir;
  TickCounter counter;
  Recorder quiet;  // a handler on the same watcher that never asks
  auto watcher = platform::make_fs_watcher(test_log());
  watcher->schedule(counter, dir.path(), false);
  watcher->schedule(quiet, dir.path(), false);
  watcher->start();

  // Set before the event that sets off the ticks, so the first tick already sees it.
  counter.wanted = 4;
  create(dir / "wake");  // one event: a tick after it, then three more without events
  ASSERT_TRUE(wait_until([&] { return counter.ticks.load() >= 4; }));
  // Five tick intervals of quiet: any fifth tick would show up here.
  std::this_thread::sleep_for(platform::TICK_INTERVAL * 5);
  EXPECT_EQ(counter.ticks.load(), 4) << "no ticks once no handler asks";
  EXPECT_TRUE(watcher->stop());
}

// Blocks in its first callback until released.
class BlockingRecorder : public Recorder {
 public:
  // The flag is set under the gate mutex before the notify, so the blocked callback cannot miss it
  // between its check and its wait.
  void release() {
    std::lock_guard lock(gate_mutex_);
    released_ = true;
    gate_.notify_all();
  }
  // Set by the dispatch thread on its first callback; the tests poll it to know the handler is
  // stuck.
  std::atomic<bool> entered{false};

 protected:
  // exchange returns false only once, so only the first callback blocks, and it blocks before
  // recording; later callbacks pass straight through.
  void add(const char* kind, const platform::FsEvent& e) override {
    if (!entered.exchange(true)) {
      std::unique_lock lock(gate_mutex_);
      gate_.wait(lock, [&] { return released_; });
    }
    Recorder::add(kind, e);
  }

 private:
  std::mutex gate_mutex_;
  std::condition_variable gate_;
  bool released_ = false;
};

// Covers stop before start, stop on an idle watcher, and stop while a handler is blocked.
TEST(FsWatcher, StopEndsTheThreadAndWaitsBoundedForABusyHandler) {
  {  // A stop without a start does nothing.
    auto watcher = platform::make_fs_watcher(test_log());
    // Nothing was started, so stop reports success at once.
    EXPECT_TRUE(watcher->stop());
  }
  {  // Idle: the thread ends well within the time-out; nothing is delivered afterwards.
    TempDir dir;
    Recorder rec;
    auto watcher = platform::make_fs_watcher(test_log());
    watcher->schedule(rec, dir.path(), true);
    watcher->start();
    EXPECT_TRUE(watcher->stop());
    // Made after the stop: it must never be delivered, and a second stop still returns true.
    create(dir / "late");
    EXPECT_TRUE(watcher->stop());
    EXPECT_TRUE(rec.events().empty());
  }
  {  // A handler still running: stop gives up after its time-out; the destructor waits.
    TempDir dir;
    RecordedLog log;
    BlockingRecorder rec;
    auto watcher = platform::make_fs_watcher(test_log());
    watcher->schedule(rec, dir.path(), true);
    watcher->start();
    // The first event blocks the handler; the second waits behind it.
    create(dir / "first");
    create(dir / "second");
    ASSERT_TRUE(wait_until([&] { return rec.entered.load(); }));
    // With the handler blocked, a 100 ms stop gives up, returns false and logs "still busy" once.
    EXPECT_FALSE(watcher->stop(std::chrono::milliseconds(100)));
    EXPECT_EQ(log_lines(log, "still busy", Level::WARNING).size(), 1u);
    rec.release();
    // The destructor waits for the thread, which finishes the released event; the queued "second"
    // was dropped by the stop, so only "first" is recorded.
    watcher.reset();
    // The event in progress finished; the queued one was dropped by the stop.
    EXPECT_EQ(rec.events(), (std::vector<Seen>{{"created", (dir / "first").string(), false}}));
  }
}

// Throws for any file named "bad" before recording it, to show a handler's exception is caught.
class ThrowingRecorder : public Recorder {
 protected:
  void add(const char* kind, const platform::FsEvent& e) override {
    if (fs::path(e.path).filename() == "bad") throw std::runtime_error("handler broke");
    Recorder::add(kind, e);
  }
};

TEST(FsWatcher, AFailingHandlerIsLoggedAndDeliveryGoesOn) {
  TempDir dir;
  RecordedLog log;
  ThrowingRecorder rec;
  auto watcher = platform::make_fs_watcher(test_log());
  watcher->schedule(rec, dir.path(), true);
  watcher->start();
  // "bad" throws; "good", created after it, must still be delivered, and one error line holds both
  // the exception text and the path of "bad".
  create(dir / "bad");
  create(dir / "good");
  rec.settle(dir.path());
  EXPECT_EQ(rec.take(), (std::vector<Seen>{{"created", (dir / "good").string(), false}}));
  auto errors = log_lines(log, "handler broke", Level::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].message.find((dir / "bad").string()), std::string::npos);
}

// Returns 0 when the file cannot be opened or holds no number, which the callers treat as a reason
// to skip.
long read_number(const char* file) {
  std::ifstream in(file);
  long value = 0;
  in >> value;
  return value;
}

TEST(FsWatcher, QueueOverflowIsLogged) {
  const long queue = read_number("/proc/sys/fs/inotify/max_queued_events");
  // Skips when the queue size is unknown or so large that creating queue+100 files would be slow.
  if (queue <= 0 || queue > 100000) GTEST_SKIP() << "inotify queue size " << queue;
  TempDir dir;
  RecordedLog log;
  BlockingRecorder rec;
  auto watcher = platform::make_fs_watcher(test_log());
  watcher->schedule(rec, dir.path(), false);
  watcher->start();
  // Blocks the dispatch thread on its first event, so the files created next pile up in the kernel
  // queue until it holds more than its limit.
  create(dir / "first");
  ASSERT_TRUE(wait_until([&] { return rec.entered.load(); }));
  for (long i = 0; i < queue + 100; ++i) create(dir / ("f" + std::to_string(i)));
  rec.release();
  // After release the watcher goes on reading and must log an overflow warning.
  ASSERT_TRUE(wait_until([&] { return !log_lines(log, "overflowed", Level::WARNING).empty(); }));
  EXPECT_TRUE(watcher->stop());
}

// The watch limit is lowered inside a user namespace of the test's own (the limit of the
// namespace, not of the machine), in a child process that runs this test again.
TEST(FsWatcherLimits, WatchLimitIsLoggedOnceAndWatchingGoesOn) {
  // Outer run: the variable is unset, so a forked child enters a new user namespace and re-runs
  // this binary with only this test selected; the re-run finds the variable set and goes to the
  // body below.
  if (std::getenv("HALVEX_TEST_IN_USERNS") == nullptr) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      uid_t uid = ::getuid();
      gid_t gid = ::getgid();
      // Exit status 77 means no user namespace could be made; the parent turns it into a skip.
      if (::unshare(CLONE_NEWUSER) != 0) ::_exit(77);
      auto put = [](const char* file, const std::string& text) {
        int fd = ::open(file, O_WRONLY | O_CLOEXEC);
        bool ok =
            fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0) ::close(fd);
        return ok;
      };
      // setgroups must be denied before an unprivileged process may write gid_map; each map sends
      // id 0 inside the namespace to the caller's real id, one id wide.
      if (!put("/proc/self/setgroups", "deny") ||
          !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
          !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        ::_exit(77);
      }
      ::setenv("HALVEX_TEST_IN_USERNS", "1", 1);
      // argv for the re-run: a program name and a filter for this test; if execv returns, status
      // 78 reaches the parent as a failure, not a skip.
      const char* args[] = {
          "fs_watcher_child",
          "--gtest_filter=FsWatcherLimits.WatchLimitIsLoggedOnceAndWatchingGoesOn", nullptr};
      ::execv("/proc/self/exe", const_cast<char* const*>(args));
      ::_exit(78);
    }
    // Parent side: the child's exit status is the result of the test run inside the namespace.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "user namespaces are not available here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the test failed inside the user namespace";
    return;
  }

  {
    // Runs inside the namespace; the inner scope closes the stream so the value is written before
    // it is read back.
    std::ofstream limit("/proc/sys/user/max_inotify_watches");
    limit << 3;
  }
  // Read back, because the write can fail without an error reported here.
  if (read_number("/proc/sys/user/max_inotify_watches") != 3) {
    GTEST_SKIP() << "the namespace's watch limit cannot be lowered";
  }
  TempDir dir;
  // With a limit of 3, the root plus five subdirectories cannot all be watched.
  for (const char* sub : {"s1", "s2", "s3", "s4", "s5"}) fs::create_directory(dir / sub);
  RecordedLog log;
  Recorder rec;
  auto watcher = platform::make_fs_watcher(test_log());
  watcher->schedule(rec, dir.path(), true);
  watcher->start();
  // Exactly one warning naming the sysctl, with the root path in its message.
  auto warnings = log_lines(log, "fs.inotify.max_user_watches", Level::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].message.find(dir.path().string()), std::string::npos);
  // A new subdirectory fails the same way: no second warning.
  fs::create_directory(dir / "s6");
  create(dir / "top");
  rec.settle(dir.path());
  EXPECT_TRUE(rec.saw({"created", (dir / "top").string(), false}));
  EXPECT_EQ(log_lines(log, "fs.inotify.max_user_watches", Level::WARNING).size(), 1u);
  EXPECT_TRUE(watcher->stop());
}

}  // namespace
