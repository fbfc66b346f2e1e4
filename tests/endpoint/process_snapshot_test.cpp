// The pass over the process table that the two monitors of one tick share.
#include "endpoint/monitor/process_snapshot.h"

#include <gtest/gtest.h>

#include "tests/support/fake_proc.h"

namespace {

using namespace std::chrono_literals;
using endpoint::monitor::ProcessSnapshots;
using Reader = ProcessSnapshots::Reader;

TEST(ProcessSnapshots, EachReaderGetsEachPassOnce) {
  testing_support::FakeProc proc;
  proc.set_net("tcp", {});
  proc.put({.pid = 10, .comm = "x"});
  std::chrono::steady_clock::time_point now{};
  ProcessSnapshots snapshots(
      {.proc_root = proc.root(), .use_netlink = false}, [&] { return now; }, 10s);

  struct Step {
    std::chrono::seconds advance;
    Reader reader;
    std::size_t pass;          // the pass the reader must get (1-based)
    bool invalidated = false;  // the previous reader changed the system (a kill)
  };
  const std::vector<Step> steps = {
      {0s, Reader::PROCESS, 1},        {0s, Reader::NETWORK, 1},   // one tick
      {30s, Reader::PROCESS, 2},       {1s, Reader::NETWORK, 2},   // the next
      {30s, Reader::NETWORK, 3},       {0s, Reader::PROCESS, 3},   // either may come first
      {30s, Reader::NETWORK, 4},       {0s, Reader::NETWORK, 5},   // a second turn needs a new pass
      {30s, Reader::PROCESS, 6},       {11s, Reader::NETWORK, 7},  // too old to share
      {30s, Reader::PROCESS, 8},       {0s, Reader::NETWORK, 9, true},  // stale after a kill
      {0s, Reader::PROCESS, 10, true},                                  // also for the other one
      {0s, Reader::NETWORK, 10},
  };
  std::vector<std::shared_ptr<const platform::ProcessSnapshot>> passes;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    now += steps[i].advance;
    if (steps[i].invalidated) snapshots.invalidate();
    auto snapshot = snapshots.take(steps[i].reader);
    if (snapshots.passes() > passes.size()) {
      EXPECT_EQ(snapshot->taken, now);
      passes.push_back(snapshot);
    }
    ASSERT_EQ(snapshots.passes(), steps[i].pass);
    EXPECT_EQ(snapshot, passes.back());
    ASSERT_EQ(snapshot->processes.size(), 1u);
  }
}

}  // namespace
