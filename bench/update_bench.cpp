// Self-update costs, against a loopback HTTPS cloud with its own CA:
// - a 200 MB update streamed to disk, verified and installed, with the growth of the peak
//   resident memory of the process doing it (target: under 8 MB);
// - SHA-256 of a file in the page cache against `openssl speed -evp sha256` measured in the same
//   run (target: at least 90%), with the two costs it is made of (the copy out of the page cache
//   and the hash itself) and `openssl dgst` of the same file beside it;
// - the CPU time of the version check of an up-to-date agent (target: under 5 ms).
//
// The download runs in a child forked before any thread exists, so that the server's copy of the
// body is not counted in its memory.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/update.h"
#include "common/environment.h"
#include "common/logging.h"
#include "tests/support/http_server.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kUpdateBytes = 200ull * 1000 * 1000;

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// `openssl speed -evp sha256` in bytes per second at its largest block size.
double openssl_speed() {
  FILE* p = ::popen("openssl speed -seconds 2 -evp sha256 2>/dev/null", "r");
  if (!p) return 0;
  char line[512];
  double best = 0;
  while (std::fgets(line, sizeof line, p)) {
    std::string text(line);
    if (text.rfind("sha256", 0) != 0 && text.rfind("SHA256", 0) != 0) continue;
    // The last column: thousands of bytes per second, as "123456.78k".
    auto end = text.find_last_not_of(" \n");
    auto start = text.find_last_of(' ', end);
    if (end == std::string::npos || start == std::string::npos) continue;
    best = std::max(best, std::atof(text.substr(start + 1, end - start).c_str()) * 1000.0);
  }
  ::pclose(p);
  return best;
}

template <typename F>
double best_of_three(F run) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const double start = now_seconds();
    run();
    best = std::min(best, now_seconds() - start);
  }
  return best;
}

// The file read as the agent reads it, in pieces of 256 KiB, and nothing done with the bytes.
void read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  std::vector<unsigned char> buffer(256 * 1024);
  while (::read(fd, buffer.data(), buffer.size()) > 0) {
  }
  ::close(fd);
}

// SHA-256 of `bytes` bytes fed from one 256 KiB buffer that stays in the CPU's cache.
void hash_cached_buffer(std::uint64_t bytes) {
  std::vector<unsigned char> buffer(256 * 1024, 0x5a);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
  for (std::uint64_t done = 0; done < bytes; done += buffer.size()) {
    EVP_DigestUpdate(ctx, buffer.data(), std::min<std::uint64_t>(buffer.size(), bytes - done));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, out, &length);
  EVP_MD_CTX_free(ctx);
}

fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "halvex-update-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

agent::UpdateOptions options_in(const fs::path& dir) {
  agent::UpdateOptions options;
  options.executable = dir / "bin" / "halvexcybersecurity";
  options.update_dir = dir / "updates";
  options.running_version = "1.0.2";
  options.public_key = "";
  fs::create_directories(dir / "bin");
  std::ofstream(options.executable) << "#!/bin/sh\n";
  return options;
}

}  // namespace

int main() {
  const fs::path dir = make_temp_dir();
  int ready[2];
  int result[2];
  if (::pipe(ready) != 0 || ::pipe(result) != 0) return 1;

  // The downloader: no thread and no server in this process.
  const pid_t child = ::fork();
  if (child == 0) {
    char url[512] = {};
    if (::read(ready[0], url, sizeof url - 1) <= 0) ::_exit(2);
    const std::string text(url);
    const auto split = text.find('\n');
    common::env::set("SSL_CERT_FILE", text.substr(split + 1));
    agent::AgentConfig config;
    config.api_url = text.substr(0, split);
    config.device_token = "bench";
    auto options = options_in(dir / "child");
    // Warm up: the TLS library and the HTTP client are set up once per process.
    agent::UpdateOptions probe = options;
    probe.running_version = "99.0";
    (void)agent::check_version(config, probe);
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    const long before = status_kb("VmRSS");
    const double start = now_seconds();
    const bool installed = agent::check_version(config, options);
    const double elapsed = now_seconds() - start;
    const long peak = status_kb("VmHWM");
    char line[256];
    const int n = std::snprintf(line, sizeof line, "%d %ld %ld %.3f\n", installed ? 1 : 0, before,
                                peak, elapsed);
    if (::write(result[1], line, n) != n) ::_exit(3);
    ::_exit(0);
  }

  testing_support::TestCertificateAuthority ca;
  testing_support::HttpServer server(ca);
  std::string body(kUpdateBytes, '\0');
  for (std::size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>((i * 2654435761u) >> 24);
  const fs::path body_file = dir / "body";
  std::ofstream(body_file, std::ios::binary).write(body.data(), body.size());
  const std::string checksum = agent::sha256_file(body_file);
  server.script("/agent.bin", {{.body = body}});
  body.clear();
  body.shrink_to_fit();
  server.script("/api/v1/agent/version",
                {{.body = nlohmann::ordered_json({{"latest_version", "1.0.3"},
                                                  {"download_url", server.url("/agent.bin")},
                                                  {"checksum_sha256", checksum}})
                              .dump()}});
  const std::string handshake = server.url("/") + "\n" + ca.pem_path().string();
  if (::write(ready[1], handshake.data(), handshake.size()) !=
      static_cast<ssize_t>(handshake.size())) {
    return 1;
  }
  char line[256] = {};
  const ssize_t got = ::read(result[0], line, sizeof line - 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  int installed = 0;
  long before = 0, peak = 0;
  double elapsed = 0;
  if (got <= 0 || std::sscanf(line, "%d %ld %ld %lf", &installed, &before, &peak, &elapsed) != 4) {
    std::printf("download: child failed (status %d)\n", status);
    return 1;
  }
  const double growth_mb = (peak - before) / 1024.0;
  std::printf(
      "download 200 MB over HTTPS, verify, back up, install: %s in %.2f s, peak RSS "
      "%ld kB -> %ld kB (+%.2f MB; target < 8 MB)\n",
      installed ? "installed" : "NOT installed", elapsed, before, peak, growth_mb);

  // Hashing: the body file is in the page cache after writing it; best of three.
  (void)agent::sha256_file(body_file);
  const double ours = kUpdateBytes / best_of_three([&] { (void)agent::sha256_file(body_file); });
  const double reference = openssl_speed();
  std::printf(
      "sha256 of a cached file: %.0f MB/s; openssl speed -evp sha256: %.0f MB/s; "
      "ratio %.1f%% (target >= 90%%)\n",
      ours / 1e6, reference / 1e6, reference > 0 ? 100.0 * ours / reference : 0.0);
  // Where that time goes. One thread copies each piece out of the page cache and then hashes it,
  // so the figure above is near 1 / (1/copy + 1/hash) whatever the code; the hash of a buffer
  // that stays in the CPU's cache is what `openssl speed` measures. On a machine whose memory is
  // slow or shared, that bound is below the target, and the ratio moves with the neighbours.
  const double copy = kUpdateBytes / best_of_three([&] { read_file(body_file); });
  const double in_cache = kUpdateBytes / best_of_three([] { hash_cached_buffer(kUpdateBytes); });
  const double bound = 1.0 / (1.0 / copy + 1.0 / in_cache);
  std::printf(
      "  of which: reading alone %.0f MB/s; SHA-256 of a cached buffer %.0f MB/s; one thread "
      "doing both in turn: about %.0f MB/s (%.1f%% of openssl speed)\n",
      copy / 1e6, in_cache / 1e6, bound / 1e6, reference > 0 ? 100.0 * bound / reference : 0.0);
  const std::string dgst = "openssl dgst -sha256 '" + body_file.string() + "' >/dev/null";
  const double tool = kUpdateBytes / best_of_three([&] { (void)std::system(dgst.c_str()); });
  std::printf("  openssl dgst -sha256 of the same file: %.0f MB/s\n", tool / 1e6);

  // The version check of an up-to-date agent, on this thread (the HTTP client runs the exchange
  // on the calling thread).
  common::env::set("SSL_CERT_FILE", ca.pem_path().string());
  server.script("/api/v1/agent/version", {{.body = R"({"latest_version": "1.0.2"})"}});
  agent::AgentConfig config;
  config.api_url = server.url("/");
  config.device_token = "bench";
  auto options = options_in(dir / "parent");
  (void)agent::check_version(config, options);
  constexpr int kChecks = 50;
  const double cpu_start = thread_cpu_seconds();
  for (int i = 0; i < kChecks; ++i) (void)agent::check_version(config, options);
  const double per_check = (thread_cpu_seconds() - cpu_start) / kChecks;
  std::printf("version check, up to date: %.2f ms of CPU per check (target < 5 ms)\n",
              per_check * 1e3);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
