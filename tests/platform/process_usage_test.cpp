// Memory and CPU figures of real processes: this one while it spins and touches memory, a child,
// and a process that has ended.
#include "platform/process_usage.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/linux/procfs.h"
#include "tests/support/child_process.h"

namespace {

using namespace std::chrono_literals;

// Checks the usage figures of real processes: this process before and after it spends CPU time and
// fills memory, a sleeping child, and pids that name no live process. The lifetime percentage and
// the statm resident-pages parser are also checked on fixed inputs. own_process_usage and
// process_usage return an optional that is empty when no figures can be had.
TEST(ProcessUsage, OwnFiguresFollowWorkAndMemory) {
  const auto before = platform::own_process_usage();
  ASSERT_TRUE(before);
  EXPECT_GT(before->resident_bytes, 0u);
  EXPECT_GT(before->elapsed, 0ns);

  // Spin for 300 ms of CPU time and touch 64 MiB.
  const auto cpu_start = std::clock();
  // volatile keeps the busy loop from being optimized away; std::clock counts this process's CPU
  // time, so the loop ends after about 0.3 s of it.
  volatile std::uint64_t sink = 0;
  while (std::clock() - cpu_start < CLOCKS_PER_SEC * 3 / 10) sink = sink + 1;
  constexpr std::size_t kBytes = 64u << 20;
  std::unique_ptr<char[]> block(new char[kBytes]);
  // Writing every byte makes the pages resident; allocating alone would not raise the resident
  // size.
  std::memset(block.get(), 1, kBytes);

  const auto after = platform::own_process_usage();
  ASSERT_TRUE(after);
  // Clock ticks are 10 ms; the process's other threads only add.
  EXPECT_GE(after->cpu_time - before->cpu_time, 250ms);
  // The bound accepts nine tenths of the 64 MiB, about 57.6 MiB, as growth.
  EXPECT_GE(after->resident_bytes, before->resident_bytes + kBytes * 9 / 10);
  EXPECT_GT(after->elapsed, before->elapsed);
  // Reading the block here keeps it in use until after the second reading.
  EXPECT_EQ(block[kBytes - 1], 1);
  const double percent = platform::lifetime_cpu_percent(*after);
  EXPECT_GT(percent, 0.0);
  // Each hardware thread can add at most 100 percent, plus one for rounding.
  EXPECT_LE(percent, 100.0 * std::thread::hardware_concurrency() + 1);
}

TEST(ProcessUsage, AnotherProcessAndOneThatEnded) {
  auto child = testing_support::ChildProcess::exec("/bin/sleep", {"sleep", "30"});
  const auto usage = platform::process_usage(child.pid());
  ASSERT_TRUE(usage);
  EXPECT_GT(usage->resident_bytes, 0u);
  EXPECT_LT(usage->cpu_time, 5s);
  EXPECT_LT(usage->elapsed, 60s);

  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  EXPECT_FALSE(platform::process_usage(gone));
  EXPECT_FALSE(platform::process_usage(0));
  EXPECT_FALSE(platform::process_usage(-1));
}

TEST(ProcessUsage, LifetimePercent) {
  // The percentage is cpu time over elapsed time: 1 s over 4 s gives 25.
  EXPECT_DOUBLE_EQ(platform::lifetime_cpu_percent({.cpu_time = 1s, .elapsed = 4s}), 25.0);
  EXPECT_DOUBLE_EQ(platform::lifetime_cpu_percent({.cpu_time = 8s, .elapsed = 4s}), 200.0);
  // Zero elapsed time gives 0 instead of a division by zero.
  EXPECT_DOUBLE_EQ(platform::lifetime_cpu_percent({.cpu_time = 1ms, .elapsed = 0ns}), 0.0);
}

TEST(ProcessUsage, StatmResidentPages) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> pages;
  };
  // The second statm field is the resident page count; one field, a non-number, a sign, or a value
  // beyond 64 bits gives nothing.
  for (const Case& c :
       {Case{"2345 678 90 1 0 300 0\n", 678}, Case{"1 2", 2}, Case{"12", {}}, Case{"", {}},
        Case{"1 x 3", {}}, Case{"1 -2 3", {}}, Case{"1 99999999999999999999999 3", {}}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(platform::procfs::parse_statm_resident_pages(c.text), c.pages);
  }
}

}  // namespace
