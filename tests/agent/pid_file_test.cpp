// Taking the PID file when it names a live process of this user: another program is a stale
// record and the file is taken; a process running an executable of the agent's own name is a
// running agent and the file stays. The same processes tell whether the run a run record names
// ended uncleanly.
#include "agent/pid_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "agent/run_record.h"
#include "platform/executable_path.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ChildProcess;

TEST(PidFile, ALiveProcessCountsAsAnAgentOnlyWhenItRunsTheAgentsExecutable) {
  testing_support::TempDir dir;
  const auto own = platform::executable_path(::getpid());
  ASSERT_TRUE(own);
  auto sleeper = ChildProcess::exec("/bin/sleep", {"sleep", "300"});
  const auto lookalike_path =
      testing_support::copy_executable("/bin/sleep", dir / own->filename().string());
  auto lookalike = ChildProcess::exec(lookalike_path, {own->filename().string(), "300"});
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);

  struct Case {
    const char* name;
    pid_t pid;
    bool refused;
  };
  for (const Case& c :
       {Case{"live sleep of this user", sleeper.pid(), false},
        Case{"live process running an executable of the agent's name", lookalike.pid(), true},
        Case{"ended process", ended, false}}) {
    SCOPED_TRACE(c.name);
    // The run a record names ended uncleanly when it is no live agent now, unless it stopped
    // cleanly.
    EXPECT_EQ(agent::ended_uncleanly({c.pid, 1.0, false}, ::getpid()), !c.refused);
    EXPECT_FALSE(agent::ended_uncleanly({c.pid, 1.0, true}, ::getpid()));
    const fs::path file = dir / "agent.pid";
    testing_support::write_file(file, std::to_string(c.pid));
    const auto outcome = agent::take_pid_file(file);
    if (c.refused) {
      ASSERT_TRUE(outcome.running_pid);
      EXPECT_EQ(*outcome.running_pid, c.pid);
      EXPECT_FALSE(outcome.recorded);
      EXPECT_EQ(testing_support::read_file(file), std::to_string(c.pid));
    } else {
      EXPECT_FALSE(outcome.running_pid);
      EXPECT_TRUE(outcome.recorded);
      EXPECT_EQ(testing_support::read_file(file), std::to_string(::getpid()));
    }
  }
  // A record of this very process (restarted in place) never counts.
  EXPECT_FALSE(agent::ended_uncleanly({::getpid(), 1.0, false}, ::getpid()));
}

}  // namespace
