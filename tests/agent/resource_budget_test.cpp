// The agent's own resource budget with readings and a clock set by the test: one WARNING per
// episode with the figures and the holders, one INFO at its end, and a new episode after that.
#include "agent/resource_budget.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using agent::ResourceBudget;
using common::logging::Level;

constexpr std::uint64_t MiB = 1024 * 1024;

// One reading a minute: the resident memory and how busy the minute before it was.
struct Minute {
  std::uint64_t resident_mb;
  double cpu_percent;  // of one core, over the minute before the reading
};

class Budget : public ::testing::Test {
 protected:
  Budget()
      : budget_([this] { return holders_; }, agent::ResourceLimits{}, [this] { return reading_; },
                [this] { return now_; }) {}

  // One check per minute; returns the budget's records so far.
  std::vector<halvex_test::CapturedRecord> run(const std::vector<Minute>& minutes) {
    for (const Minute& m : minutes) {
      reading_ = platform::ProcessUsage{.resident_bytes = m.resident_mb * MiB, .cpu_time = cpu_};
      budget_.check();
      now_ += 60s;
      cpu_ += std::chrono::duration_cast<std::chrono::nanoseconds>(60s * m.cpu_percent / 100.0);
    }
    auto records = capture_.records_of("halvex.resources");
    std::erase_if(records, [](const auto& r) { return r.level == Level::DEBUG; });
    return records;
  }

  halvex_test::LogCapture capture_;
  std::vector<agent::ResourceHolder> holders_ = {{"alert buffer", 12, "alerts"},
                                                 {"blocklists", 1500000, "entries"},
                                                 {"cloud buffer", 0, "events"}};
  std::optional<platform::ProcessUsage> reading_;
  std::chrono::steady_clock::time_point now_{};
  std::chrono::nanoseconds cpu_{0};
  ResourceBudget budget_;
};

TEST_F(Budget, MemoryEpisodesWarnOnceAndEndWithAnInfo) {
  auto records = run({{120, 1},
                      {250, 1},    // over: the episode starts
                      {300, 1},    // still over: nothing more
                      {190, 1},    // under the limit, not yet clear of it
                      {170, 1},    // back within: the episode ends
                      {199, 1},    // within
                      {201, 1}});  // a new episode
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, Level::WARNING);
  EXPECT_EQ(records[0].message,
            "Resident memory 250 MB is over the agent's budget of 200 MB (CPU over 5 minutes: not "
            "measured yet); largest holders: blocklists 1500000 entries, alert buffer 12 alerts, "
            "cloud buffer 0 events");
  EXPECT_EQ(records[1].level, Level::INFO);
  EXPECT_EQ(records[1].message, "Resident memory back within budget: 170 MB (budget 200 MB)");
  EXPECT_EQ(records[2].level, Level::WARNING);
  EXPECT_TRUE(records[2].message.starts_with("Resident memory 201 MB is over"))
      << records[2].message;
  EXPECT_TRUE(budget_.memory_over());
}

TEST_F(Budget, CpuIsJudgedOverFiveMinutes) {
  struct Case {
    const char* name;
    std::vector<double> minutes;  // CPU percent of each minute
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      // A start-up burst: one busy minute, then quiet; 20% over the first five minutes.
      {"burst at start", {100, 0, 0, 0, 0, 0, 0}, {}},
      // Busy throughout: judged once five minutes are covered, then once per episode.
      {"busy",
       {40, 40, 40, 40, 40, 40, 40},
       {"CPU use 40.0% of one core over the last 5 minutes is over the agent's budget of 25% "
        "(resident memory 100 MB); largest holders: blocklists 1500000 entries, alert buffer 12 "
        "alerts, cloud buffer 0 events"}},
      // Busy, then quiet until the average is down to 22.5% or less, then busy again.
      {"episode, recovery, new episode",
       {30, 30, 30, 30, 30, 0, 30, 0, 0, 0, 0, 0, 60, 60, 60},
       {"CPU use 30.0% of one core over the last 5 minutes is over the agent's budget of 25%",
        "CPU use back within budget: 18.0% of one core over the last 5 minutes (budget 25%)",
        "CPU use 36.0% of one core over the last 5 minutes is over the agent's budget of 25%"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceBudget budget([this] { return holders_; }, agent::ResourceLimits{},
                          [this] { return reading_; }, [this] { return now_; });
    halvex_test::LogCapture capture;
    // The first check comes at start, then one after each minute.
    reading_ = platform::ProcessUsage{.resident_bytes = 100 * MiB, .cpu_time = cpu_};
    budget.check();
    for (double percent : c.minutes) {
      now_ += 60s;
      cpu_ += std::chrono::duration_cast<std::chrono::nanoseconds>(60s * percent / 100.0);
      reading_ = platform::ProcessUsage{.resident_bytes = 100 * MiB, .cpu_time = cpu_};
      budget.check();
    }
    auto records = capture.records_of("halvex.resources");
    std::erase_if(records, [](const auto& r) { return r.level == Level::DEBUG; });
    ASSERT_EQ(records.size(), c.messages.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_TRUE(records[i].message.starts_with(c.messages[i])) << records[i].message;
      EXPECT_EQ(records[i].level,
                c.messages[i].starts_with("CPU use back") ? Level::INFO : Level::WARNING);
    }
  }
}

TEST_F(Budget, FailedReadingsAndInjectedLimits) {
  // A failed reading changes nothing: the episode goes on and the next reading ends it.
  run({{250, 0}});
  reading_.reset();
  now_ += 60s;
  budget_.check();
  EXPECT_TRUE(budget_.memory_over());
  EXPECT_TRUE(capture_.contains("Resource reading failed"));
  auto records = run({{100, 0}});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].message, "Resident memory back within budget: 100 MB (budget 200 MB)");

  // Other limits and window; no holders named.
  halvex_test::LogCapture capture;
  std::chrono::nanoseconds cpu{0};
  auto now = std::chrono::steady_clock::time_point{};
  ResourceBudget small(
      {}, {.resident_bytes = 10 * MiB, .cpu_percent = 5, .cpu_window = 120s},
      [&] { return platform::ProcessUsage{.resident_bytes = 11 * MiB, .cpu_time = cpu}; },
      [&] { return now; });
  for (int i = 0; i < 3; ++i) {
    small.check();
    now += 60s;
    cpu += 6s;  // 10%
  }
  auto got = capture.records_of("halvex.resources");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message,
            "Resident memory 11 MB is over the agent's budget of 10 MB (CPU over 2 minutes: not "
            "measured yet); largest holders: none named");
  EXPECT_EQ(got[1].message,
            "CPU use 10.0% of one core over the last 2 minutes is over the agent's budget of 5% "
            "(resident memory 11 MB); largest holders: none named");
}

}  // namespace
