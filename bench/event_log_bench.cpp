// The event log's cost on the flush worker: 10,000 events (a flush after a burst of alerts)
// written as lines of their full JSON form and appended, rotations included; the same in the OCSF
// form, where each alert's details are made into the finding's objects too.
//
//   ./dev bench --benchmark_filter=EventLog
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <vector>

#include "endpoint/event_log.h"
#include "endpoint/monitor/alert_manager.h"

namespace {

using endpoint::monitor::Alert;
using endpoint::monitor::AlertCategory;
using endpoint::monitor::Severity;

std::filesystem::path scratch_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "halvex-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

// A burst of process monitor alerts.
std::vector<Alert> alerts(std::size_t n) {
  std::vector<Alert> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.emplace_back(
        Severity::HIGH, AlertCategory::PROCESS, "Suspicious process detected: xmrig",
        "PID " + std::to_string(4000 + i) + " running as alice \u2014 /tmp/.cache/xmrig",
        "process_monitor",
        nlohmann::ordered_json{{"pid", 4000 + i},
                               {"name", "xmrig"},
                               {"exe", "/tmp/.cache/xmrig"},
                               {"username", "alice"},
                               {"quarantined", false}});
    out.back().mitre_tactics = {"TA0040"};
    out.back().mitre_techniques = {"T1496"};
  }
  return out;
}

std::vector<endpoint::ocsf::SecurityEvent> events_of(const std::vector<Alert>& batch) {
  std::vector<endpoint::ocsf::SecurityEvent> out;
  out.reserve(batch.size());
  for (const auto& alert : batch) out.push_back(endpoint::monitor::to_security_event(alert));
  return out;
}

// What a flush of 10,000 alerts spends on the event log: the alerts made events, the lines, the
// append, to a log that rotates at the product's 10 MiB (about two and a half such flushes fill a
// file, so the rotations are part of the figure).
void BM_EventLogAppend10000(benchmark::State& state) {
  const auto dir = scratch_dir();
  const auto batch = alerts(10000);
  endpoint::EventLog log(dir / "events.ndjson", "bench-host");
  for (auto _ : state) log.append(events_of(batch));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch.size()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EventLogAppend10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The lines of a flush are made in pieces of about LINES_CHUNK_BYTES, as the log makes them.
void end_of_line(std::string& lines) {
  if (lines.size() >= endpoint::LINES_CHUNK_BYTES) {
    benchmark::DoNotOptimize(lines.data());
    lines.clear();
  }
}

// The part of it that is JSON text: the lines alone, no file.
void BM_EventLogLines10000(benchmark::State& state) {
  const auto events = events_of(alerts(10000));
  std::string lines;
  for (auto _ : state) {
    for (const auto& e : events) {
      endpoint::append_event_line(lines, e, "bench-host");
      end_of_line(lines);
    }
  }
}
BENCHMARK(BM_EventLogLines10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The OCSF form of the same flush, as the alert manager hands it over: each alert made an entry
// (its event and its facts), the findings written, the append.
void BM_EventLogAppendOcsf10000(benchmark::State& state) {
  const auto dir = scratch_dir();
  const auto batch = alerts(10000);
  endpoint::EventLog::Options options;
  options.format = endpoint::EventLogFormat::OCSF;
  options.context = endpoint::local_finding_context("bench-host", "1.0.2");
  endpoint::EventLog log(dir / "events.ndjson", "bench-host", options);
  for (auto _ : state) {
    std::vector<endpoint::EventLogEntry> entries;
    entries.reserve(batch.size());
    for (const auto& alert : batch) {
      entries.push_back({endpoint::monitor::to_security_event(alert),
                         {{}, std::string(endpoint::monitor::to_string(alert.category)), {}, {},
                          &alert.details, &alert.alert_id}});
    }
    log.append(entries);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch.size()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EventLogAppendOcsf10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The part of it that is JSON text: the findings alone, no file.
void BM_EventLogOcsfLines10000(benchmark::State& state) {
  const auto batch = alerts(10000);
  const auto events = events_of(batch);
  const endpoint::DetectionFindingWriter findings(
      endpoint::local_finding_context("bench-host", "1.0.2"));
  std::string lines;
  for (auto _ : state) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      const Alert& alert = batch[i];
      const endpoint::FindingFacts facts{
          {}, std::string(endpoint::monitor::to_string(alert.category)), {}, {}, &alert.details,
          &alert.alert_id};
      findings.append(lines, events[i], facts, false);
      lines += '\n';
      end_of_line(lines);
    }
  }
}
BENCHMARK(BM_EventLogOcsfLines10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
