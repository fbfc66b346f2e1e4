/*
 * Runs real programs through run_command and command_output: arguments reach the program
 * unchanged, only standard output is kept, a non-zero exit still gives a result, a missing program
 * or a time-out gives none, and the output is cut at a byte cap.
 */
#include "platform/host_command.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using platform::run_command;

TEST(HostCommand, CapturesStandardOutputOnlyWithArgumentsAsGiven) {
  // sh -c takes the words after the script as $0 and $1, so their space, $ and ; arrive as plain
  // text; the "err" sent to standard error is absent from the output.
  auto result =
      run_command({"sh", "-c", "printf '%s|' \"$0\" \"$1\"; echo err >&2", "a b", "$HOME;x"}, 10s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->output, "a b|$HOME;x|");
  EXPECT_EQ(result->exit_status, 0);
  EXPECT_FALSE(result->truncated);

  auto failed = run_command({"sh", "-c", "echo partial; exit 3"}, 10s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->exit_status, 3);
  // command_output still returns what was printed when the program exits with 3.
  EXPECT_EQ(platform::command_output({"sh", "-c", "echo partial; exit 3"}, 10s), "partial\n");
}

TEST(HostCommand, MissingProgramReadsAsNoData) {
  EXPECT_FALSE(run_command({"halvex-no-such-program"}, 5s));
  EXPECT_FALSE(run_command({}, 5s));
}

TEST(HostCommand, TimeOutKillsTheWholeGroup) {
  testing_support::TempDir dir;
  auto pid_file = dir / "grandchild.pid";
  const auto start = std::chrono::steady_clock::now();
  // The grandchild keeps standard output open; both must die at the time-out.
  auto result =
      run_command({"sh", "-c", "sleep 30 & echo $! > \"$0\"; wait", pid_file.string()}, 300ms);
  EXPECT_FALSE(result);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  auto text = testing_support::read_file(pid_file);
  ASSERT_FALSE(text.empty());
  pid_t grandchild = std::stoi(text);
  bool gone = false;
  // Polls kill(pid, 0) for up to about two seconds until the grandchild no longer exists.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(grandchild, 0) != 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "grandchild " << grandchild << " survived";
}

TEST(HostCommand, RunawayOutputIsCapped) {
  // The cap is 1 << 20, 1 MiB; yes never ends, so the output is cut to exactly that size and
  // marked truncated.
  auto result = run_command({"yes"}, 20s, 1 << 20);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->truncated);
  EXPECT_EQ(result->output.size(), 1u << 20);
}

}  // namespace
