// Feed loading, blocklist memory and address lookups on synthetic feeds of realistic shapes,
// generated here (deterministic): 1,000,000 IPv4 lines, 3,000 CIDR lines, 1,000,000 hosts-file
// and plain domain lines, and an NRD list of 1,500,000 names.
//
// Targets: at least 200 MB of feed text per second per core for the feeds, 3,000,000 names per
// second for the NRD list (a SHA-256 per name); at most 16 bytes per IPv4 entry, 24 bytes plus
// the name per domain and 10 bytes per NRD key; at least 5,000,000 address lookups per second.
// The memory figures are resident-set differences around a load, reported as counters.
//
// BM_FullSetVsPython loads a whole set of realistic size (1,000,000 IPv4 lines, 2,000 CIDR
// lines, 1,000,000 hosts-file lines, 250,000 plain domains and 1,500,000 NRD names) once in the
// agent and once in plain Python sets built by the same line rules (python3, run by the
// benchmark on the same bodies), and reports time and resident growth of both. Targets: the
// agent at least 6 times faster and in at most a sixth of Python's memory. Time is given as wall
// time and as CPU time (the fairer figure while other work shares the machine).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "agent/network/feeds.h"
#include "common/logging.h"

namespace {

using agent::network::NetworkIndex;
using agent::network::ThreatFeeds;
namespace fs = std::filesystem;

std::string quad(std::mt19937& rng) {
  return std::to_string(1 + rng() % 223) + "." + std::to_string(rng() % 256) + "." +
         std::to_string(rng() % 256) + "." + std::to_string(rng() % 256);
}

std::string label(std::mt19937& rng, int min, int max) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  int length = min + static_cast<int>(rng() % static_cast<unsigned>(max - min + 1));
  for (int i = 0; i < length; ++i) out += letters[rng() % (i == 0 ? 26 : 36)];
  return out;
}

std::string domain(std::mt19937& rng) {
  static const char* tlds[] = {"com", "net", "org", "xyz", "top", "info", "ru", "cn", "io"};
  std::string name = label(rng, 5, 14);
  if (rng() % 3 == 0) name = label(rng, 3, 8) + "." + name;
  return name + "." + tlds[rng() % 9];
}

// The IP lists as they are published: comment headers, bare addresses, counts after a tab, and
// addresses followed by a comment.
const std::string& ip_feed() {
  static const std::string text = [] {
    std::mt19937 rng(1);
    std::string t = "# Generated blocklist\n# Last updated: 2026-01-01\n#\n";
    for (int i = 0; i < 1000000; ++i) {
      std::string ip = quad(rng);
      switch (i % 4) {
        case 0:
        case 1:
          t += ip + "\n";
          break;
        case 2:
          t += ip + "\t" + std::to_string(1 + rng() % 9) + "\n";
          break;
        default:
          t += ip + " # seen " + std::to_string(rng() % 100) + " times\n";
      }
    }
    return t;
  }();
  return text;
}

// DROP-style lines: a network, " ; " and a reference.
std::string cidr_lines(unsigned seed, int count, const std::string& header) {
  std::mt19937 rng(seed);
  std::string t = header;
  for (int i = 0; i < count; ++i) {
    t += std::to_string(1 + rng() % 223) + "." + std::to_string(rng() % 256) + "." +
         std::to_string(rng() % 256) + ".0/" + std::to_string(16 + rng() % 9) + " ; SBL" +
         std::to_string(100000 + rng() % 900000) + "\n";
  }
  return t;
}

const std::string& cidr_feed() {
  static const std::string text =
      cidr_lines(2, 3000, "; Spamhaus-style DROP list\n; Last-Modified: 2026-01-01\n");
  return text;
}

const std::string& domain_feed() {
  static const std::string text = [] {
    std::mt19937 rng(3);
    std::string t = "# hosts file\n127.0.0.1 localhost\n0.0.0.0 localhost\n";
    for (int i = 0; i < 1000000; ++i) {
      t += (i % 2 ? "0.0.0.0 " : "") + domain(rng) + "\n";
    }
    return t;
  }();
  return text;
}

// Plain domain lists (one name per line), as the threat-intelligence lists publish them.
const std::string& plain_domain_feed() {
  static const std::string text = [] {
    std::mt19937 rng(5);
    std::string t = "# Title: threat intelligence feeds\n# Entries: 250000\n";
    for (int i = 0; i < 250000; ++i) t += domain(rng) + "\n";
    return t;
  }();
  return text;
}

const std::string& small_cidr_feed() {
  static const std::string text = cidr_lines(6, 2000, "; DROP list\n");
  return text;
}

const std::string& nrd_feed() {
  static const std::string text = [] {
    std::mt19937 rng(4);
    std::string t = "# Newly registered domains, last 10 days\n";
    for (int i = 0; i < 1500000; ++i) t += domain(rng) + "\n";
    return t;
  }();
  return text;
}

// A feed directory and a silent logger for the loads.
struct Scratch {
  Scratch() {
    char templ[] = "/tmp/halvex-feeds-bench-XXXXXX";
    dir = ::mkdtemp(templ);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::unique_ptr<ThreatFeeds> feeds() {
    return std::make_unique<ThreatFeeds>(agent::network::FeedSources{}, dir, nullptr,
                                         &common::logging::get_logger("bench.feeds"));
  }
  fs::path dir;
};

long resident_bytes() {
  ::malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

void load_benchmark(benchmark::State& state, const char* key, const std::string& body) {
  Scratch scratch;
  std::size_t lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto feeds = scratch.feeds();
    NetworkIndex::Builder networks;
    state.ResumeTiming();
    lines = feeds->load_feed(key, body, networks);
    feeds->publish_networks(networks);
    benchmark::DoNotOptimize(feeds->counts());
    state.PauseTiming();
    feeds.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines));
}

// Decoding, filtering, writing the feed file and loading, per kind of feed.
void BM_LoadIpFeed(benchmark::State& state) { load_benchmark(state, "feodo_ips", ip_feed()); }
void BM_LoadDomainFeed(benchmark::State& state) {
  load_benchmark(state, "hosts_union", domain_feed());
}
void BM_LoadCidrFeed(benchmark::State& state) {
  load_benchmark(state, "spamhaus_drop", cidr_feed());
}

// The NRD list: a SHA-256 per name, then the sorted key array.
void BM_LoadNrd(benchmark::State& state) {
  Scratch scratch;
  auto feeds = scratch.feeds();
  const std::string& body = nrd_feed();
  std::size_t names = 0;
  for (auto _ : state) names = feeds->load_nrd(body);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * nrd_feed().size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 1500000));
  state.counters["distinct_keys"] = static_cast<double>(names);
}

// Lookups against the loaded million addresses and 3,000 networks; half of the probes are
// listed addresses, half are others (misses, or hits in a network).
void BM_AddressLookup(benchmark::State& state) {
  Scratch scratch;
  auto feeds = scratch.feeds();
  NetworkIndex::Builder networks;
  feeds->load_feed("feodo_ips", ip_feed(), networks);
  feeds->load_feed("spamhaus_drop", cidr_feed(), networks);
  feeds->publish_networks(networks);
  std::vector<std::string> listed;
  agent::network::for_each_retained_line(ip_feed(), [&](std::string_view line) {
    if (auto entry = agent::network::ip_feed_entry(line)) listed.emplace_back(*entry);
  });
  std::mt19937 rng(99);
  std::vector<std::string> probes;
  for (int i = 0; i < 1 << 20; ++i) {
    probes.push_back(i % 2 ? listed[rng() % listed.size()] : quad(rng));
  }
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += feeds->is_blocklisted_ip(probes[i++ & (probes.size() - 1)]);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

// Resident memory of each list after its load, per entry. Measured once.
void BM_BlocklistMemory(benchmark::State& state) {
  for (auto _ : state) {
    Scratch scratch;
    NetworkIndex::Builder networks;
    {
      auto feeds = scratch.feeds();
      long before = resident_bytes();
      feeds->load_feed("feodo_ips", ip_feed(), networks);
      long after = resident_bytes();
      state.counters["ip_entries"] = static_cast<double>(feeds->counts().ip_count);
      state.counters["bytes_per_ip"] =
          static_cast<double>(after - before) / static_cast<double>(feeds->counts().ip_count);
    }
    {
      // The names themselves, counted once each.
      std::size_t name_bytes = 0;
      {
        std::unordered_set<std::string_view> names;
        agent::network::for_each_retained_line(domain_feed(), [&](std::string_view line) {
          if (auto entry = agent::network::domain_feed_entry(line)) names.insert(*entry);
        });
        for (auto name : names) name_bytes += name.size();
      }
      auto feeds = scratch.feeds();
      long before = resident_bytes();
      feeds->load_feed("hosts_union", domain_feed(), networks);
      long after = resident_bytes();
      double count = static_cast<double>(feeds->counts().domain_count);
      state.counters["domain_entries"] = count;
      state.counters["avg_name_length"] = static_cast<double>(name_bytes) / count;
      state.counters["bytes_per_domain_beyond_name"] =
          (static_cast<double>(after - before) - static_cast<double>(name_bytes)) / count;
    }
    {
      auto feeds = scratch.feeds();
      long before = resident_bytes();
      feeds->load_nrd(nrd_feed());
      long after = resident_bytes();
      state.counters["nrd_keys"] = static_cast<double>(feeds->counts().nrd_count);
      state.counters["bytes_per_nrd"] =
          static_cast<double>(after - before) / static_cast<double>(feeds->counts().nrd_count);
    }
  }
}

// The same rules in plain Python: each body read from a file first, then timed from the decode
// to the last set (feed files written as the agent writes them); resident growth from before the
// first decode to after the last set, and the peak above that start.
constexpr const char* PYTHON_SETS = R"(
import hashlib, ipaddress, re, sys, time
def rss():
    with open('/proc/self/statm') as f: return int(f.read().split()[1]) * 4096
def hwm():
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith('VmHWM:'): return int(line.split()[1]) * 1024
directory, feeds = sys.argv[1], sys.argv[2:]
bodies = [(k, open(directory + '/' + k + '.body', 'rb').read()) for k in feeds + ['nrd']]
with open('/proc/self/clear_refs', 'w') as f: f.write('5')
quad = re.compile(r'[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}')
ips, networks, domains = set(), [], set()
start_rss, start, start_cpu = rss(), time.perf_counter(), time.process_time()
for key, body in bodies:
    text = body.decode('utf-8', 'replace')
    if key == 'nrd':
        nrd = set()
        for line in text.splitlines():
            name = line.strip().lower()
            if name and not name.startswith('#'):
                nrd.add(int.from_bytes(hashlib.sha256(name.encode()).digest()[:8], 'big'))
        continue
    kept = [l.strip() for l in text.splitlines() if l.strip() and not l.startswith(('#', ';'))]
    with open(directory + '/' + key + '.txt', 'w') as f: f.write('\n'.join(kept))
    if key == 'spamhaus_drop':
        for l in kept:
            try: networks.append(ipaddress.ip_network(l.split(';')[0].split('\t')[0].strip(), strict=False))
            except ValueError: pass
    elif key in ('hosts_union', 'tif_threat'):
        for l in kept:
            if l.startswith('0.0.0.0 ') or l.startswith('127.0.0.1 '):
                parts = l.split()
                if len(parts) > 1 and parts[1] != 'localhost': domains.add(parts[1])
            else:
                domains.add(l)
    else:
        for l in kept:
            tokens = l.split('\t')[0].split()
            if tokens and quad.fullmatch(tokens[0]): ips.add(tokens[0])
    del kept, text
elapsed, cpu = time.perf_counter() - start, time.process_time() - start_cpu
print(elapsed, cpu, rss() - start_rss, hwm() - start_rss, len(ips), len(networks), len(domains), len(nrd))
)";

long peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  }
  return 0;
}

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The issue-sized set, agent and Python, one load each per iteration.
void BM_FullSetVsPython(benchmark::State& state) {
  const std::pair<const char*, const std::string*> bodies[] = {
      {"feodo_ips", &ip_feed()},
      {"spamhaus_drop", &small_cidr_feed()},
      {"hosts_union", &domain_feed()},
      {"tif_threat", &plain_domain_feed()},
  };
  const std::string& nrd = nrd_feed();
  Scratch scratch;
  double agent_seconds = 0, python_seconds = 0, agent_bytes = 0, agent_peak = 0;
  double agent_cpu = 0, python_cpu = 0;
  double python_bytes = 0, python_peak = 0;
  bool python = std::system("/usr/bin/python3 -c pass 2>/dev/null") == 0;
  if (python) {
    for (const auto& [key, body] : bodies) {
      std::ofstream(scratch.dir / (std::string(key) + ".body"), std::ios::binary) << *body;
    }
    std::ofstream(scratch.dir / "nrd.body", std::ios::binary) << nrd;
  }
  for (auto _ : state) {
    long before = resident_bytes();
    reset_peak();
    auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    auto feeds = scratch.feeds();
    NetworkIndex::Builder networks;
    for (const auto& [key, body] : bodies) feeds->load_feed(key, *body, networks);
    feeds->publish_networks(networks);
    feeds->load_nrd(nrd);
    agent_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    agent_cpu += thread_cpu_seconds() - cpu_start;
    long peak = peak_resident_bytes();
    agent_bytes += static_cast<double>(resident_bytes() - before);
    agent_peak += static_cast<double>(peak - before);
    auto c = feeds->counts();
    state.counters["ips"] = static_cast<double>(c.ip_count);
    state.counters["domains"] = static_cast<double>(c.domain_count);
    state.counters["nrds"] = static_cast<double>(c.nrd_count);
    feeds.reset();
    if (!python) continue;
    std::ofstream(scratch.dir / "script.py") << PYTHON_SETS;
    std::string argv = "/usr/bin/python3 " + (scratch.dir / "script.py").string() + " " +
                       scratch.dir.string();
    for (const auto& entry : bodies) argv += std::string(" ") + entry.first;
    FILE* pipe = ::popen(argv.c_str(), "r");
    double seconds = 0, cpu = 0, bytes = 0, peak_bytes = 0;
    if (!pipe || std::fscanf(pipe, "%lf %lf %lf %lf", &seconds, &cpu, &bytes, &peak_bytes) != 4) {
      if (pipe) ::pclose(pipe);
      state.SkipWithError("the Python load failed");
      return;
    }
    ::pclose(pipe);
    python_seconds += seconds;
    python_cpu += cpu;
    python_bytes += bytes;
    python_peak += peak_bytes;
  }
  const double n = static_cast<double>(state.iterations());
  const double mib = 1024.0 * 1024.0;
  state.counters["agent_s"] = agent_seconds / n;
  state.counters["agent_cpu_s"] = agent_cpu / n;
  state.counters["agent_MiB"] = agent_bytes / n / mib;
  state.counters["agent_peak_MiB"] = agent_peak / n / mib;
  if (python) {
    state.counters["python_s"] = python_seconds / n;
    state.counters["python_MiB"] = python_bytes / n / mib;
    state.counters["python_peak_MiB"] = python_peak / n / mib;
    state.counters["python_cpu_s"] = python_cpu / n;
    state.counters["speedup"] = python_seconds / agent_seconds;
    state.counters["cpu_speedup"] = python_cpu / agent_cpu;
    state.counters["memory_ratio"] = python_bytes / agent_bytes;
  }
}

// Large buffers come from mmap and go back on free, so that resident-set differences show the
// lists and not the allocator's reserve.
const bool kFixedMmapThreshold = [] { return ::mallopt(M_MMAP_THRESHOLD, 128 * 1024) == 1; }();

BENCHMARK(BM_LoadIpFeed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadDomainFeed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadCidrFeed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadNrd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddressLookup);
BENCHMARK(BM_BlocklistMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullSetVsPython)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
