// The writer search and the pidfd signals, against real child processes.
#include "platform/writer_processes.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "platform/linux/procfs.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watch_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::read_file;
using testing_support::TempDir;

// Starts shell children that write into temporary folders and checks WriterSearch against them.
// After sample(), find() lists the processes tied to a folder, with an open file there ranked
// above a working directory there, and newest_tied() picks the newest such writer, measured
// against a sample or judged by its lifetime writing. signal_process must stop or kill a child
// when given its pid and start time, and must refuse a wrong start time. shell passes the folder
// to the script as $1, and state_of and start_time_of read a child's stat file.
ChildProcess shell(const std::string& script, const fs::path& dir) {
  return ChildProcess::exec("/bin/sh", {"sh", "-c", script, "sh", dir.string()});
}

// Gives '?' when the stat file cannot be read or parsed.
char state_of(pid_t pid) {
  auto stat = platform::procfs::parse_stat(read_file("/proc/" + std::to_string(pid) + "/stat"));
  return stat ? stat->state : '?';
}

// Gives 0 when no stat can be read, which is why the signal test asserts a nonzero start.
std::uint64_t start_time_of(pid_t pid) {
  auto stat = platform::procfs::parse_stat(read_file("/proc/" + std::to_string(pid) + "/stat"));
  return stat ? stat->start_time : 0;
}

TEST(WriterSearch, FindsWhoWritesBelowTheFolderStrongestFirst) {
  TempDir folder;
  TempDir elsewhere;
  // One child writes through a file held open in the folder, one writes elsewhere from inside the
  // folder, one holds a file there but only sleeps, and one writes into another folder.
  auto holder =
      shell("exec 3>\"$1/held\"; while :; do echo x >&3; sleep 0.01; done", folder.path());
  auto in_cwd =
      shell("cd \"$1\" && while :; do echo x >/dev/null; sleep 0.01; done", folder.path());
  auto idle = shell("exec 3>\"$1/idle\"; exec sleep 1000", folder.path());
  auto unrelated =
      shell("exec 3>\"$1/log\"; while :; do echo x >&3; sleep 0.01; done", elsewhere.path());
  std::this_thread::sleep_for(100ms);  // every shell has started and opened its file

  platform::WriterSearch search;
  // sample() takes the first reading; find() measures the bytes written since then.
  search.sample();
  // This process writes below the folder too, with the file open: never a suspect.
  std::ofstream own(folder / "own");
  for (int i = 0; i < 50; ++i) {
    own << "written by the searcher\n";
    own.flush();
    std::this_thread::sleep_for(4ms);
  }
  // The second argument caps how many suspects come back, as the call with 1 below checks.
  auto found = search.find({folder.path().string()}, 50);

  auto at = [&](pid_t pid) {
    return std::find_if(found.begin(), found.end(),
                        [&](const platform::WriterSuspect& s) { return s.pid == pid; });
  };
  ASSERT_NE(at(holder.pid()), found.end());
  EXPECT_EQ(at(holder.pid()), found.begin()) << "an open file ties it most strongly";
  EXPECT_EQ(at(holder.pid())->open_file, (folder / "held").string());
  EXPECT_GT(at(holder.pid())->bytes_written, 0u);
  EXPECT_EQ(at(holder.pid())->name, "sh");
  EXPECT_TRUE(at(holder.pid())->exe.empty()) << "told only for the few named";
  // describe() fills in the executable and start time of one suspect in place; the name stays the
  // short comm.
  search.describe(*at(holder.pid()));
  EXPECT_EQ(at(holder.pid())->name, "sh");
  // canonical resolves links, since /bin/sh may be one.
  EXPECT_EQ(at(holder.pid())->exe, fs::canonical("/bin/sh").string());
  EXPECT_EQ(at(holder.pid())->start_time, start_time_of(holder.pid()));
  EXPECT_TRUE(at(holder.pid())->strong());

  ASSERT_NE(at(in_cwd.pid()), found.end());
  EXPECT_TRUE(at(in_cwd.pid())->cwd_inside);
  EXPECT_FALSE(at(in_cwd.pid())->open_file);
  // Iterators compare by position, so the open-file writer comes before the cwd writer.
  EXPECT_LT(at(holder.pid()), at(in_cwd.pid()));

  EXPECT_EQ(at(idle.pid()), found.end()) << "holds a file there but writes nothing";
  EXPECT_EQ(at(::getpid()), found.end()) << "never itself";
  EXPECT_EQ(at(1), found.end());
  // The writer in the other folder may be listed, but never as strongly tied.
  if (at(unrelated.pid()) != found.end()) {
    EXPECT_FALSE(at(unrelated.pid())->strong());
  }

  auto limited = search.find({folder.path().string()}, 1);
  ASSERT_LE(limited.size(), 1u);
}

// The quick answer: the newest tied writer, measured against the first sample or, without one,
// by all a young process wrote; a newer process writing elsewhere, or one that wrote too little,
// is passed over.
TEST(WriterSearch, NewestTiedIsTheLatestWriterBelowTheFolder) {
  TempDir folder;
  TempDir elsewhere;
  auto older = shell("exec 3>\"$1/a\"; while :; do echo x >&3; sleep 0.01; done", folder.path());
  std::this_thread::sleep_for(20ms);
  auto newer = shell("exec 3>\"$1/b\"; while :; do echo x >&3; sleep 0.01; done", folder.path());
  std::this_thread::sleep_for(20ms);
  auto unrelated =
      shell("exec 3>\"$1/log\"; while :; do echo x >&3; sleep 0.01; done", elsewhere.path());
  std::this_thread::sleep_for(100ms);
  const std::vector<std::string> folders = {folder.path().string()};

  platform::WriterSearch search;
  // With false and no sample taken, the newest tied process is chosen by its lifetime writing.
  auto lifetime = search.newest_tied(folders, 1, false);
  ASSERT_TRUE(lifetime);
  EXPECT_EQ(lifetime->pid, newer.pid());
  EXPECT_EQ(lifetime->open_file, (folder / "b").string());
  EXPECT_EQ(lifetime->bytes_written, 0u) << "nothing measured yet";
  EXPECT_EQ(lifetime->start_time, start_time_of(newer.pid()));

  search.sample();
  std::this_thread::sleep_for(100ms);
  auto measured = search.newest_tied(folders, 1, true);
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->pid, newer.pid());
  EXPECT_GT(measured->bytes_written, 0u);
  // 1 << 40 bytes, a tebibyte, is far above what a child writes in 100 ms, so none qualifies.
  EXPECT_FALSE(search.newest_tied(folders, std::uint64_t{1} << 40, true)) << "wrote too little";
}

// The io files a sample keeps open between samples: a process that ended drops out, one that
// started is read afresh, and after a rest the next sample opens them again.
TEST(WriterSearch, SamplesFollowProcessesThatEndAndStart) {
  TempDir folder;
  const std::string script = "exec 3>\"$1/$2\"; while :; do echo x >&3; sleep 0.005; done";
  auto writer = [&](const char* name) {
    return ChildProcess::exec("/bin/sh", {"sh", "-c", script, "sh", folder.path().string(), name});
  };
  auto found_pid = [&](platform::WriterSearch& search, pid_t pid) {
    // Written to between the two samples: it shows within a few tries.
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(20ms);
      auto found = search.find({folder.path().string()}, 50);
      if (std::any_of(found.begin(), found.end(), [&](const auto& s) { return s.pid == pid; }))
        return true;
    }
    return false;
  };
  platform::WriterSearch search;
  auto first = writer("first");
  search.sample();
  EXPECT_TRUE(found_pid(search, first.pid()));
  const pid_t first_pid = first.pid();
  ::kill(first_pid, SIGKILL);
  ASSERT_TRUE(first.wait_exit(10s));
  auto second = writer("second");
  EXPECT_TRUE(found_pid(search, second.pid()));
  auto found = search.find({folder.path().string()}, 50);
  EXPECT_TRUE(
      std::none_of(found.begin(), found.end(), [&](const auto& s) { return s.pid == first_pid; }));
  // After rest(), found_pid must still see the second writer, so later readings reopen what rest
  // released.
  search.rest();
  EXPECT_TRUE(found_pid(search, second.pid()));
}

TEST(SignalProcess, StopsAndKillsOnlyTheProcessThatWasSeen) {
  auto child = ChildProcess::exec("/bin/sleep", {"sleep", "1000"});
  const auto started = start_time_of(child.pid());
  ASSERT_NE(started, 0u);

  // A start time that is not the child's: another process now holds the pid.
  EXPECT_EQ(platform::signal_process(child.pid(), started + 1, platform::ProcessSignal::STOP),
            "No such process");
  // pid 1 and this process itself are refused with Invalid argument.
  EXPECT_EQ(platform::signal_process(1, 0, platform::ProcessSignal::STOP), "Invalid argument");
  EXPECT_EQ(platform::signal_process(::getpid(), 0, platform::ProcessSignal::KILL),
            "Invalid argument");
  // None of the refused calls stopped the child.
  EXPECT_NE(state_of(child.pid()), 'T');

  EXPECT_EQ(platform::signal_process(child.pid(), started, platform::ProcessSignal::STOP),
            std::nullopt);
  // The stop takes effect after the call returns, so the state is polled until it shows T.
  EXPECT_TRUE(testing_support::wait_until([&] { return state_of(child.pid()) == 'T'; }));

  EXPECT_EQ(platform::signal_process(child.pid(), started, platform::ProcessSignal::KILL),
            std::nullopt);
  auto status = child.wait_exit(10s);
  ASSERT_TRUE(status);
  // The exit status shows the child died of SIGKILL, not of a normal exit.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

}  // namespace
