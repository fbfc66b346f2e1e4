// The executable a process runs, on real processes: this test, a renamed copy of sleep before and
// after its file is removed, a process that has ended, and a process another user may not look at.
#include "platform/executable_path.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ChildProcess;

TEST(ExecutablePath, NamesWhatEachProcessRuns) {
  auto own = platform::executable_path(::getpid());
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(own->filename(), "platform_tests");

  testing_support::TempDir dir;
  const auto program = testing_support::copy_executable("/bin/sleep", dir / "renamed sleep");
  auto child = ChildProcess::exec(program, {"renamed sleep", "300"});
  auto path = platform::executable_path(child.pid());
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, fs::canonical(program));

  // Replaced or removed on disk (as by a self-update): the name is still the one it ran as.
  fs::remove(program);
  path = platform::executable_path(child.pid());
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, fs::weakly_canonical(dir.path()) / "renamed sleep");

  // An ended process has no executable.
  const pid_t pid = child.pid();
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(child.wait_exit(std::chrono::seconds(10)));
  EXPECT_FALSE(platform::executable_path(pid));
}

// Another user's process: the system will not say, and the answer is "unknown", not a guess.
TEST(ExecutablePath, AnotherUsersProcessIsUnknown) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to look as an unprivileged user";
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(platform::executable_path(parent) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the name was read, 2: setuid failed";
}

}  // namespace
