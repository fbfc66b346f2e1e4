// The event loop toolkit: one loop thread (an Asio io_context), a worker pool whose jobs a loop
// task awaits without blocking the loop, cancellable pauses, and a group of tasks that can be
// cancelled together and awaited until all have ended.
//
// Coroutines here take their state as parameters or are members: a lambda coroutine's captures
// live in the lambda object, which is gone once the expression that called it ends.
//
// Threads: the io_context runs on exactly one thread (the loop thread). `EventLoop::submit` may
// be called from any thread; everything else here runs on the loop thread.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "common/logging.h"

namespace common {

// True when the failure is the cancellation of an awaited operation.
bool is_cancellation(const std::exception_ptr& failure);

namespace detail {

// The awaitable operation behind run_on_worker. Completion and cancellation race; whichever comes
// first completes the waiting task (on its own executor), the other finds it done. A cancelled
// job runs to its end on the worker and its result is dropped.
template <typename R>
struct WorkerInit {
  template <typename Handler, typename F>
  void operator()(Handler&& handler, asio::thread_pool* pool, F job) const {
    using H = std::decay_t<Handler>;
    struct State {
      explicit State(H&& h)
          : handler(std::move(h)),
            executor(asio::prefer(asio::get_associated_executor(*handler),
                                  asio::execution::outstanding_work.tracked)) {}
      std::atomic<bool> done{false};
      std::optional<H> handler;
      decltype(asio::prefer(std::declval<asio::associated_executor_t<H>>(),
                            asio::execution::outstanding_work.tracked)) executor;
      asio::cancellation_slot slot;
    };
    auto state = std::make_shared<State>(std::forward<Handler>(handler));
    state->slot = asio::get_associated_cancellation_slot(*state->handler);

    auto finish = [](std::shared_ptr<State> st, std::exception_ptr failure, auto... value) {
      asio::post(st->executor, [st, failure, value...]() mutable {
        if (st->slot.is_connected()) st->slot.clear();
        H h = std::move(*st->handler);
        st->handler.reset();
        std::move(h)(failure, std::move(value)...);
      });
    };

    if (state->slot.is_connected()) {
      state->slot.assign([state, finish](asio::cancellation_type) {
        if (state->done.exchange(true)) return;
        auto aborted = std::make_exception_ptr(
            std::system_error(asio::error::operation_aborted, "worker job cancelled"));
        if constexpr (std::is_void_v<R>) {
          finish(state, aborted);
        } else {
          finish(state, aborted, R{});
        }
      });
    }

    asio::post(*pool, [state, finish, job = std::move(job)]() mutable {
      std::exception_ptr failure;
      if constexpr (std::is_void_v<R>) {
        try {
          job();
        } catch (...) {
          failure = std::current_exception();
        }
        if (!state->done.exchange(true)) finish(state, failure);
      } else {
        std::optional<R> value;
        try {
          value.emplace(job());
        } catch (...) {
          failure = std::current_exception();
        }
        if (!state->done.exchange(true)) {
          finish(state, failure, value ? std::move(*value) : R{});
        }
      }
    });
  }
};

}  // namespace detail

// Runs `job` on the worker pool and resumes the awaiting task on its own executor with the job's
// result, or rethrows the job's failure. Cancelling the task ends the wait at once with an
// operation_aborted system_error. R must be default-constructible.
template <typename F, typename R = std::invoke_result_t<F&>>
asio::awaitable<R> run_on_worker(asio::thread_pool& pool, F job) {
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        detail::WorkerInit<void>{}, asio::use_awaitable, &pool, std::move(job));
  } else {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                            void(std::exception_ptr, R)>(
        detail::WorkerInit<R>{}, asio::use_awaitable, &pool, std::move(job));
  }
}

// A pause on the current task's executor; cancelling the task ends it at once (the
// operation_aborted failure propagates). Pauses are capped at one year.
asio::awaitable<void> pause(std::chrono::milliseconds duration);
asio::awaitable<void> pause_seconds(long long seconds);

// The loop and its worker pool.
class EventLoop {
 public:
  explicit EventLoop(std::size_t worker_threads = 8);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  asio::io_context& io() { return io_; }
  asio::thread_pool& workers() { return workers_; }

  // Hands a job to the loop from any thread; wakes the loop if it is idle.
  template <typename F>
  void submit(F&& job) {
    asio::post(io_, std::forward<F>(job));
  }

  template <typename F>
  auto run_on_worker(F job) {
    return common::run_on_worker(workers_, std::move(job));
  }

  // Waits for the worker jobs still running, then stops the pool. Idempotent.
  void close();

 private:
  asio::io_context io_{1};
  asio::thread_pool workers_;
  bool closed_ = false;
};

// Tasks started together and cancelled together. Every task is a coroutine on the loop; a failure
// that escapes one is logged on the given logger as "<name> task failed", never dropped.
// Loop thread only.
class TaskGroup {
 public:
  TaskGroup(asio::any_io_executor executor, logging::Logger& logger);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(std::string name, asio::awaitable<void> task);

  // Cancels every task: a pause or a worker wait ends at once.
  void cancel_all();

  std::size_t size() const { return tasks_.size(); }
  std::size_t live() const { return live_; }
  bool cancelled() const { return cancelled_; }

  // Resumes once the group has been cancelled and every task has ended, so that a run whose
  // tasks all finished on their own still waits for its stop.
  asio::awaitable<void> wait_all();

 private:
  struct Task {
    std::string name;
    asio::cancellation_signal signal;
  };

  asio::any_io_executor executor_;
  logging::Logger& logger_;
  std::list<Task> tasks_;
  std::size_t live_ = 0;
  bool cancelled_ = false;
  asio::steady_timer idle_;
};

}  // namespace common
