// The event loop's share of a worker job's round trip: the time from the end of the job on its
// worker thread to the awaiting task running again on the loop thread.
#include <benchmark/benchmark.h>

#include <chrono>

#include "common/loop.h"

namespace {

using Clock = std::chrono::steady_clock;

asio::awaitable<void> hand_back_round(common::EventLoop* loop, benchmark::State* state) {
  for (auto _ : *state) {
    Clock::time_point job_end;
    co_await loop->run_on_worker([&job_end] { job_end = Clock::now(); });
    auto resumed = Clock::now();
    state->SetIterationTime(std::chrono::duration<double>(resumed - job_end).count());
  }
}

void BM_WorkerHandBack(benchmark::State& state) {
  common::EventLoop loop;
  asio::co_spawn(loop.io(), hand_back_round(&loop, &state), asio::detached);
  loop.io().run();
}
BENCHMARK(BM_WorkerHandBack)->UseManualTime()->Unit(benchmark::kMicrosecond);

asio::awaitable<void> whole_round(common::EventLoop* loop, benchmark::State* state) {
  for (auto _ : *state) co_await loop->run_on_worker([] { return 1; });
}

void BM_WorkerRoundTrip(benchmark::State& state) {
  common::EventLoop loop;
  asio::co_spawn(loop.io(), whole_round(&loop, &state), asio::detached);
  loop.io().run();
}
BENCHMARK(BM_WorkerRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
