/*
 * Checks the event loop: jobs handed to its worker pool, how many of them run at once,
 * cancellation through a task group, and submission from another thread. Each test drives the
 * loop's io context on the test thread through run_loop. run_loop returns once no work is left and
 * rethrows anything the top coroutine threw, so failures inside coroutines still fail the test.
 */
#include "common/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace lg = common::logging;

// Runs `body` as the one task of a fresh loop until the loop has nothing left to do.
template <typename Body>
void run_loop(common::EventLoop& loop, Body body) {
  std::exception_ptr failure;
  // The completion handler only stores the coroutine's outcome; it is rethrown after run returns,
  // on the test's own stack.
  asio::co_spawn(loop.io(), body(), [&](std::exception_ptr e) { failure = e; });
  loop.io().run();
  if (failure) std::rethrow_exception(failure);
}

TEST(EventLoop, WorkerJobsReturnValuesAndFailuresOnTheLoopThread) {
  common::EventLoop loop(2);
  const auto loop_thread = std::this_thread::get_id();
  run_loop(loop, [&]() -> asio::awaitable<void> {
    std::thread::id job_thread;
    // The job runs on a pool thread and its return value becomes the result of the co_await. The
    // coroutine resumes on the thread running the io context.
    int value = co_await loop.run_on_worker([&] {
      job_thread = std::this_thread::get_id();
      return 41 + 1;
    });
    EXPECT_EQ(value, 42);
    EXPECT_NE(job_thread, loop_thread);
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
    // A job returning nothing can be awaited the same way.
    co_await loop.run_on_worker([] {});
    try {
      // An exception from the job is rethrown at the co_await with its type and message intact.
      co_await loop.run_on_worker([]() -> int { throw std::runtime_error("feed down"); });
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "feed down");
    }
  });
}

// Coroutines take their state as parameters: a lambda coroutine's captures die with the lambda.
asio::awaitable<void> wait_for_all_five(common::EventLoop* loop, std::latch* all_running,
                                        std::atomic<int>* done) {
  // Each job waits until all five are running: a pool of fewer threads could not get there, so
  // the wait is bounded and its outcome checked afterwards.
  co_await loop->run_on_worker([all_running] {
    // The spin gives up after 500 × 10 ms, five seconds, so a smaller pool ends the test instead
    // of hanging it.
    all_running->count_down();
    for (int spin = 0; spin < 500 && !all_running->try_wait(); ++spin) {
      std::this_thread::sleep_for(10ms);
    }
  });
  // Counts jobs whose co_await completed and resumed the coroutine.
  ++*done;
}

TEST(EventLoop, AtLeastFiveJobsRunAtOnce) {
  common::EventLoop loop;
  std::latch all_running(5);
  std::atomic<int> done{0};
  run_loop(loop, [&]() -> asio::awaitable<void> {
    common::TaskGroup group(co_await asio::this_coro::executor, lg::get_logger("test"));
    for (int i = 0; i < 5; ++i) group.spawn("job", wait_for_all_five(&loop, &all_running, &done));
    // Polls at most 1000 × 10 ms for all five to finish. cancel_all and wait_all then end the
    // group before the coroutine returns, whatever the outcome.
    for (int i = 0; i < 1000 && done < 5; ++i) co_await common::pause(10ms);
    group.cancel_all();
    co_await group.wait_all();
  });
  EXPECT_EQ(done, 5);
  // Reports whether all five counted the latch down.
  EXPECT_TRUE(all_running.try_wait());
}

asio::awaitable<void> sleep_long(bool* ended) {
  try {
    // An hour-long pause can only end by cancellation, which surfaces here as system_error; the
    // rethrow lets the group see the task end that way.
    co_await common::pause_seconds(3600);
  } catch (const std::system_error&) {
    *ended = true;
    throw;
  }
}

asio::awaitable<void> wait_for_slow_job(common::EventLoop* loop, std::atomic<bool>* finished,
                                        bool* ended, bool* resumed_with_result) {
  try {
    // The job takes 300 ms while cancellation comes after 20 ms, so the await ends early and
    // resumed_with_result stays false.
    co_await loop->run_on_worker([finished] {
      std::this_thread::sleep_for(300ms);
      *finished = true;
    });
    *resumed_with_result = true;
  } catch (const std::system_error&) {
    *ended = true;
    throw;
  }
}

TEST(EventLoop, CancellingATaskEndsItsPauseAndItsWorkerWaitAtOnce) {
  common::EventLoop loop(2);
  std::atomic<bool> job_finished{false};
  bool pause_ended = false, wait_ended = false, resumed_with_result = false;
  run_loop(loop, [&]() -> asio::awaitable<void> {
    common::TaskGroup group(co_await asio::this_coro::executor, lg::get_logger("test"));
    group.spawn("sleeper", sleep_long(&pause_ended));
    group.spawn("waiter",
                wait_for_slow_job(&loop, &job_finished, &wait_ended, &resumed_with_result));
    co_await common::pause(20ms);
    group.cancel_all();
    co_await group.wait_all();
    EXPECT_EQ(group.live(), 0u);
    EXPECT_FALSE(job_finished);  // the wait ended before the job did
  });
  EXPECT_TRUE(pause_ended);
  EXPECT_TRUE(wait_ended);
  EXPECT_FALSE(resumed_with_result);
  loop.close();  // the job runs to its end before the pool goes
  EXPECT_TRUE(job_finished);
}

TEST(EventLoop, SubmitFromAnotherThreadWakesAnIdleLoop) {
  common::EventLoop loop(1);
  // Without the guard, run would return at once on an idle io context; resetting it inside the
  // submitted function lets run return after that function has run.
  auto guard = asio::make_work_guard(loop.io());
  std::thread::id ran_on;
  std::thread other([&] {
    std::this_thread::sleep_for(20ms);
    loop.submit([&] {
      ran_on = std::this_thread::get_id();
      guard.reset();
    });
  });
  loop.io().run();
  other.join();
  // The submitted function ran on the thread calling run, not on the submitting thread.
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
