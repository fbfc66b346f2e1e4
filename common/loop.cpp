/*
 * Implements the cancellation test, capped pauses, loop shutdown and the task group. A TaskGroup
 * keeps one cancellation signal per spawned task and counts the live ones. It uses a timer that
 * never expires as a wake-up: completions and cancel_all cancel that timer, and wait_all waits on
 * it again until the group is cancelled and no task is live.
 */
#include "common/loop.h"

#include <algorithm>

namespace common {

bool is_cancellation(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24 * 366);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Clamps to zero so that a negative pause completes at once, and to 366 days so that adding the
  // duration to the clock cannot overflow.
  timer.expires_after(std::clamp(duration, std::chrono::milliseconds(0), kLongest));
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> pause_seconds(long long seconds) {
  constexpr long long kLongest = 24LL * 366 * 3600;
  // Clamped before conversion so that turning seconds into milliseconds cannot overflow.
  co_await pause(std::chrono::seconds(std::clamp(seconds, 0LL, kLongest)));
}

EventLoop::EventLoop(std::size_t worker_threads) : workers_(worker_threads) {}

EventLoop::~EventLoop() { close(); }

void EventLoop::close() {
  if (closed_) return;
  closed_ = true;
  workers_.join();
}

TaskGroup::TaskGroup(asio::any_io_executor executor, logging::Logger& logger)
    : executor_(executor), logger_(logger), idle_(executor) {
  idle_.expires_at(asio::steady_timer::time_point::max());
}

void TaskGroup::spawn(std::string name, asio::awaitable<void> task) {
  // A std::list keeps each Task at a fixed address, which the completion handler captures by
  // reference.
  Task& t = tasks_.emplace_back();
  t.name = std::move(name);
  ++live_;
  asio::co_spawn(executor_, std::move(task),
                 asio::bind_cancellation_slot(t.signal.slot(), [this, &t](std::exception_ptr e) {
                   if (e && !is_cancellation(e)) {
                     logger_.failure(logging::Level::ERROR, e, "%s task failed", t.name.c_str());
                   }
                   if (--live_ == 0) idle_.cancel();
                 }));
}

void TaskGroup::cancel_all() {
  cancelled_ = true;
  for (Task& t : tasks_) t.signal.emit(asio::cancellation_type::terminal);
  idle_.cancel();
}

asio::awaitable<void> TaskGroup::wait_all() {
  // Each cancel of idle_ ends the wait with an error that `ec` absorbs, then the condition is
  // checked again.
  while (live_ > 0 || !cancelled_) {
    asio::error_code ec;
    co_await idle_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace common
