// The cloud forwarder's costs: `submit` on a producer's thread, one flush of 10,000 events to a
// loopback service answering 200 (CPU of the flushing thread: strip, JSON text, chunks, POSTs),
// and the write of one 500-event chunk to the offline queue.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "endpoint/cloud/forwarder.h"
#include "tests/support/http_server.h"

namespace {

namespace fs = std::filesystem;
using endpoint::cloud::CloudForwarder;
using endpoint::cloud::ForwarderConfig;
using endpoint::ocsf::CategoryUID;
using endpoint::ocsf::SecurityEvent;
using endpoint::ocsf::SeverityID;

// An event shaped like an alert of the process monitor.
SecurityEvent alert_event(int i) {
  SecurityEvent e(CategoryUID::SYSTEM_ACTIVITY, i % 7 ? SeverityID::HIGH : SeverityID::MEDIUM,
                  "Suspicious process: xmrig");
  e.message = "Process 'xmrig' (PID " + std::to_string(10000 + i) +
              ") matches a known crypto-miner name; command line /tmp/.x/xmrig -o pool:3333";
  e.source = "process_monitor";
  return e;
}

class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "halvex-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

ForwarderConfig config(const std::string& url, const fs::path& dir) {
  ForwarderConfig c;
  c.api_url = url;
  c.device_token = "bench-token";
  c.device_id = "bench-device";
  c.offline_db_path = dir / "cloud_queue.db";
  return c;
}

void BM_Submit(benchmark::State& state) {
  Scratch dir;
  CloudForwarder forwarder(config("http://127.0.0.1:9", dir.path()));
  const SecurityEvent prototype = alert_event(1);
  std::vector<SecurityEvent> events(4096, prototype);
  std::size_t next = 0;
  for (auto _ : state) {
    forwarder.submit(std::move(events[next]));
    if (++next == events.size()) {
      state.PauseTiming();
      events.assign(events.size(), prototype);
      next = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Submit)->Unit(benchmark::kNanosecond);

// CPU time is the flushing thread's own; the loopback service runs on its own threads.
void BM_Flush10000Events(benchmark::State& state) {
  Scratch dir;
  testing_support::HttpServer server;
  server.script("/api/v1/ingest", {testing_support::Reply{.status = 200}});
  CloudForwarder forwarder(config(server.url(""), dir.path()));
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 10000; ++i) forwarder.submit(alert_event(i));
    state.ResumeTiming();
    forwarder.flush();
  }
  if (forwarder.stats.events_failed.load() != 0) state.SkipWithError("a chunk was not delivered");
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Flush10000Events)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_Enqueue500EventChunk(benchmark::State& state) {
  Scratch dir;
  CloudForwarder forwarder(config("http://127.0.0.1:9", dir.path()));
  std::vector<nlohmann::ordered_json> chunk;
  for (int i = 0; i < 500; ++i) chunk.push_back(forwarder.strip_event(alert_event(i)));
  for (auto _ : state) forwarder.enqueue_offline(chunk);
}
BENCHMARK(BM_Enqueue500EventChunk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
