// The file integrity monitor on real inotify watches of temporary trees, with a clock the test
// sets, and its alerts read back from the alert store.
#include "endpoint/monitor/file_integrity.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/endpoint/stored_alerts.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watch_fixtures.h"

namespace {

namespace fs = std::filesystem;
using endpoint::monitor::AlertManager;
using endpoint::monitor::classify_severity;
using endpoint::monitor::FileIntegrityMonitor;
using endpoint::monitor::hash_file;
using endpoint::monitor::path_extension;
using endpoint::monitor::Severity;
using testing_support::log_lines;
using testing_support::RecordedLog;
using testing_support::StoredAlert;
using testing_support::TempDir;
using testing_support::wait_until;
using Level = common::logging::Level;

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string out;
  char hex[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Overwrites the start of an existing file in one write: exactly one modification event, after
// the content is in place.
void overwrite(const fs::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST(FileIntegrityRules, ExtensionsAndClassification) {
  struct ExtensionCase {
    const char* path;
    const char* extension;
  };
  for (const auto& c : std::vector<ExtensionCase>{{"/a/x.tar.gz", ".gz"},
                                                  {"/a/tool.SH", ".SH"},
                                                  {"/a/.bashrc", ""},
                                                  {"/a/.plist", ""},
                                                  {"/a/name.", ""},
                                                  {"/a/README", ""},
                                                  {"/a.d/README", ""},
                                                  {"plain.py", ".py"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_extension(c.path), c.extension);
  }

  struct ClassCase {
    const char* path;
    const char* kind;
    std::optional<Severity> severity;
  };
  const std::vector<ClassCase> cases = {
      {"/Library/LaunchDaemons/com.x.plist", "created", Severity::CRITICAL},
      {"/Library/LaunchDaemons/com.x.plist", "modified", Severity::HIGH},
      {"/Users/a/Library/LaunchAgents/x", "deleted", Severity::HIGH},
      {"/Library/LaunchAgents", "created", std::nullopt},  // the directory name alone
      {"/usr/local/bin/tool", "created", Severity::HIGH},
      {"/opt/usr/bin/tool.txt", "modified", Severity::HIGH},
      {"/Applications/Foo.app/Contents/Info.txt", "created", Severity::MEDIUM},
      {"/tmp/Applications/notes.txt", "created", std::nullopt},
      {"/home/u/tool.sh", "created", Severity::MEDIUM},
      {"/home/u/lib.dylib", "deleted", Severity::MEDIUM},
      {"/home/u/run.command", "modified", Severity::MEDIUM},
      {"/home/u/tool.SH", "created", std::nullopt},
      {"/home/u/.plist", "created", std::nullopt},
      {"/home/u/x.tar.gz", "created", std::nullopt},
      {"/home/u/notes.txt", "created", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.kind);
    EXPECT_EQ(classify_severity(c.path, c.kind), c.severity);
  }
}

TEST(FileIntegrityHash, DigestsRegularFilesOnlyAndNeverBlocks) {
  TempDir dir;
  std::string big(9 * 1024 * 1024 + 12345, '\0');  // beyond the size hashed with a reader thread
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 13));
  std::string odd(3 * 65536 + 7, 'q');
  write_bytes(dir / "empty", "");
  write_bytes(dir / "abc", "abc");
  write_bytes(dir / "odd", odd);
  write_bytes(dir / "big", big);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "abc", dir / "link-to-file");
  fs::create_symlink("/dev/zero", dir / "link-to-zero");
  fs::create_directory(dir / "subdir");

  struct Case {
    const char* name;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"empty", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"odd", sha256_hex(odd)},
      {"big", sha256_hex(big)},
      {"fifo", ""},
      {"link-to-file", ""},
      {"link-to-zero", ""},
      {"subdir", ""},
      {"missing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hash_file(dir / c.name), c.digest);
  }
  if (::geteuid() == 0) {
    // A device node of our own, where root may make one: not a regular file, not read.
    if (::mknod((dir / "zero-device").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0) {
      EXPECT_EQ(hash_file(dir / "zero-device"), "");
    }
  }
}

// A test clock, read on the watcher's thread.
struct TestClock {
  std::atomic<double> now{1'000'000.0};
  endpoint::monitor::Clock clock() {
    return [this] { return now.load(); };
  }
  void advance(double seconds) { now.store(now.load() + seconds); }
};

class FimTest : public ::testing::Test {
 protected:
  void SetUp() override { endpoint::setup_logging(); }

  void start(std::vector<fs::path> critical, fs::path users = "/nonexistent-users") {
    monitor_.emplace(alerts_, std::move(critical), std::move(users), clock_.clock());
    monitor_->start();
  }

  // Alerts for `path` (or all, when empty), waiting until `count` of them are stored.
  std::vector<StoredAlert> alerts_for(const fs::path& path, std::size_t count) {
    std::vector<StoredAlert> found;
    wait_until([&] {
      found.clear();
      for (auto& a : testing_support::stored_alerts(alerts_)) {
        if (a.details.value("path", "") == path.string()) found.push_back(a);
      }
      return found.size() >= count;
    });
    return found;
  }

  // Every event caused before this call has been handled once it returns: a new script in `dir`
  // alerts, and events are handled in order.
  void settle(const fs::path& dir) {
    fs::path sentinel = dir / ("sentinel" + std::to_string(++sentinels_) + ".sh");
    write_bytes(sentinel, "");
    ASSERT_EQ(alerts_for(sentinel, 1).size(), 1u) << "no alert for " << sentinel;
  }

  // Stored alerts that are not sentinels.
  std::vector<StoredAlert> real_alerts() {
    std::vector<StoredAlert> out;
    for (auto& a : testing_support::stored_alerts(alerts_)) {
      if (a.title.find("sentinel") == std::string::npos) out.push_back(a);
    }
    return out;
  }

  TempDir data_;
  TempDir root_;
  AlertManager alerts_{data_.path()};
  TestClock clock_;
  std::optional<RecordedLog> log_;  // outlives the monitor's thread
  std::optional<FileIntegrityMonitor> monitor_;
  int sentinels_ = 0;
};

TEST_F(FimTest, ClassifiesRealEventsAndBuildsTheWatchListFromUsersAndExtraPaths) {
  const fs::path r = root_.path();
  for (const char* d :
       {"Library/LaunchDaemons", "usr/local/bin", "extra", "also",
        "Users/alice/Library/LaunchAgents", "Users/bob/Documents",
        "Users/.hidden/Library/LaunchAgents", "Users/Shared/Library/LaunchAgents"}) {
    fs::create_directories(r / d);
  }
  common::env::set("HALVEX_FIM_WATCH_PATHS", " " + (r / "extra").string() + " ,, " +
                                                 (r / "missing").string() + ",\t" +
                                                 (r / "also").string() + "\t,");
  RecordedLog& log = log_.emplace();
  start({r / "Library/LaunchDaemons", r / "Library/LaunchAgents", r / "usr/local/bin"},
        r / "Users");
  common::env::unset("HALVEX_FIM_WATCH_PATHS");

  std::vector<std::string> watching;
  for (auto& line : log_lines(log, "Watching: ", Level::INFO)) watching.push_back(line.message);
  EXPECT_EQ(watching, (std::vector<std::string>{
                          "Watching: " + (r / "Library/LaunchDaemons").string(),
                          "Watching: " + (r / "usr/local/bin").string(),
                          "Watching: " + (r / "Users/alice/Library/LaunchAgents").string(),
                          "Watching: " + (r / "extra").string(),
                          "Watching: " + (r / "also").string(),
                      }));
  EXPECT_EQ(
      log_lines(log, "Skipping (not found): " + (r / "Library/LaunchAgents").string(), Level::DEBUG)
          .size(),
      1u);
  EXPECT_EQ(
      log_lines(log, "File integrity monitoring started (sha256 hashing)", Level::INFO).size(), 1u);

  struct Row {
    const char* rel;
    std::optional<std::string> severity;
  };
  const std::vector<Row> rows = {
      {"Library/LaunchDaemons/com.evil.plist", "critical"},
      {"Users/alice/Library/LaunchAgents/agent.plist", "critical"},
      {"usr/local/bin/tool", "high"},
      {"extra/tool.sh", "medium"},
      {"also/lib.plist", "medium"},
      {"extra/tool.SH", std::nullopt},
      {"extra/notes.txt", std::nullopt},
      {"extra/.plist", std::nullopt},
      {"extra/x.tar.gz", std::nullopt},
      {"Users/.hidden/Library/LaunchAgents/h.plist", std::nullopt},
      {"Users/Shared/Library/LaunchAgents/s.plist", std::nullopt},
      {"Users/bob/Documents/b.sh", std::nullopt},
  };
  for (const auto& row : rows) write_bytes(r / row.rel, "payload");
  settle(r / "extra");
  auto stored = real_alerts();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rel);
    const std::string path = (r / row.rel).string();
    auto it = std::find_if(stored.begin(), stored.end(),
                           [&](const StoredAlert& a) { return a.description == path; });
    if (!row.severity) {
      EXPECT_EQ(it, stored.end());
      continue;
    }
    ASSERT_NE(it, stored.end());
    EXPECT_EQ(it->severity, *row.severity);
    EXPECT_EQ(it->category, "file_integrity");
    EXPECT_EQ(it->source, "file_integrity");
    EXPECT_EQ(it->title, "File created: " + fs::path(row.rel).filename().string());
    EXPECT_EQ(it->details.value("event_type", ""), "created");
  }

  // A launch item whose content changes later is HIGH.
  clock_.advance(6);
  overwrite(r / "Library/LaunchDaemons/com.evil.plist", "PAYLOAD");
  auto launch = alerts_for(r / "Library/LaunchDaemons/com.evil.plist", 2);
  ASSERT_EQ(launch.size(), 2u);
  EXPECT_EQ(launch[1].severity, "high");
  EXPECT_EQ(launch[1].title, "File modified: com.evil.plist");

  monitor_->stop();
  EXPECT_EQ(log_lines(log, "File integrity monitoring stopped", Level::INFO).size(), 1u);
  monitor_->stop();
  EXPECT_EQ(log_lines(log, "File integrity monitoring stopped", Level::INFO).size(), 1u);
}

TEST_F(FimTest, DebounceAndBaselineFollowTheClock) {
  const fs::path dir = root_.path() / "bin";
  fs::create_directories(dir);
  const fs::path f = dir / "tool.sh";
  write_bytes(f, "XXXX");  // before start: no event, no baseline
  start({dir});

  struct Step {
    const char* what;
    double advance;
    std::string content;  // written over the start of the file
    // The alert expected, as {hash, previous_hash}; nullopt for none.
    std::optional<std::pair<std::string, std::string>> alert;
  };
  const std::string A = sha256_hex("AAAA"), B = sha256_hex("BBBB");
  const std::vector<Step> steps = {
      {"first modification after start", 0, "AAAA", std::pair{A, std::string()}},
      {"changed content", 6, "BBBB", std::pair{B, A}},
      {"back to the first content", 6, "AAAA", std::pair{A, B}},
      {"same content again", 6, "AAAA", std::nullopt},
      {"a change within the window", 1, "BBBB", std::nullopt},
      // 5.5 s after the last accepted event, although 4.5 s after the dropped one.
      {"the window counts from the last accepted event", 4.5, "BBBB", std::pair{B, A}},
      {"a clock set back is no burst", -3600, "AAAA", std::pair{A, B}},
  };
  std::size_t expected = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    clock_.advance(step.advance);
    overwrite(f, step.content);
    settle(dir);
    if (step.alert) ++expected;
    auto got = alerts_for(f, expected);
    ASSERT_EQ(got.size(), expected);
    if (!step.alert) continue;
    const auto& d = got.back().details;
    EXPECT_EQ(got.back().title, "File modified: tool.sh");
    EXPECT_EQ(got.back().severity, "medium");
    std::vector<std::string> keys;
    for (auto& [key, value] : d.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "event_type", "hash", "hash_algo",
                                              "previous_hash", "extension"}));
    EXPECT_EQ(d["path"], f.string());
    EXPECT_EQ(d["event_type"], "modified");
    EXPECT_EQ(d["hash"], step.alert->first);
    EXPECT_EQ(d["hash_algo"], "sha256");
    EXPECT_EQ(d["previous_hash"], step.alert->second);
    EXPECT_EQ(d["extension"], ".sh");
  }
}

TEST_F(FimTest, CreationsAndDeletionsAgainstTheBaseline) {
  const fs::path dir = root_.path() / "bin";
  fs::create_directories(dir);
  const fs::path source = data_.path() / "content";  // same file system: hard links
  write_bytes(source, "DDDD");
  const std::string D = sha256_hex("DDDD");
  start({dir});

  // Created and then written within the window: one alert, "created".
  const fs::path fresh = dir / "fresh.sh";
  {
    std::ofstream out(fresh);
    out << "first";
    out.flush();
    out << " and more";
  }
  overwrite(fresh, "FIRST");
  settle(dir);
  auto got = alerts_for(fresh, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].details["event_type"], "created");

  // A hard link appears with its content in place, so the digest is known.
  const fs::path f = dir / "linked.sh";
  fs::create_hard_link(source, f);
  got = alerts_for(f, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].details["hash"], D);
  EXPECT_EQ(got[0].details["previous_hash"], "");

  // Deleted within the window: nothing, and the baseline stays ...
  clock_.advance(1);
  fs::remove(f);
  settle(dir);
  EXPECT_EQ(alerts_for(f, 1).size(), 1u);
  // ... so the next creation shows it; "created" alerts even with the same digest.
  clock_.advance(6);
  fs::create_hard_link(source, f);
  got = alerts_for(f, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].details["event_type"], "created");
  EXPECT_EQ(got[1].details["hash"], D);
  EXPECT_EQ(got[1].details["previous_hash"], D);

  // Deleted outside the window: alert with no digest; the baseline goes.
  clock_.advance(6);
  fs::remove(f);
  got = alerts_for(f, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].title, "File deleted: linked.sh");
  EXPECT_EQ(got[2].details["hash"], "");
  EXPECT_EQ(got[2].details["previous_hash"], D);
  clock_.advance(6);
  fs::create_hard_link(source, f);
  got = alerts_for(f, 4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].details["previous_hash"], "");
}

TEST_F(FimTest, DirectoriesMovesAndOddFilesRaiseNothingOrEmptyDigests) {
  const fs::path dir = root_.path() / "bin";
  fs::create_directories(dir);
  write_bytes(dir / "old.sh", "x");
  start({dir});

  fs::create_directory(dir / "bundle.app");                 // a directory with an interesting name
  fs::rename(dir / "old.sh", dir / "renamed.sh");           // a move: neither name alerts
  ASSERT_EQ(::mkfifo((dir / "pipe.sh").c_str(), 0600), 0);  // must not block the hashing
  fs::create_symlink("/dev/zero", dir / "zero.sh");         // must not be read for ever
  fs::create_directories(dir / "new/deep");                 // made after start, watched at once
  write_bytes(dir / "new/deep/inner.sh", "x");
  const std::string odd_name = std::string("caf\xe9-\xff.sh");  // not UTF-8
  write_bytes(dir / odd_name, "x");
  settle(dir);

  std::vector<std::string> paths;
  for (auto& a : real_alerts()) paths.push_back(a.description);
  std::sort(paths.begin(), paths.end());
  // The name that is not UTF-8 still alerts; the store keeps it with U+FFFD for each bad byte.
  const std::string stored_odd_name = "caf\xEF\xBF\xBD-\xEF\xBF\xBD.sh";
  std::vector<std::string> expected = {(dir / stored_odd_name).string(),
                                       (dir / "new/deep/inner.sh").string(),
                                       (dir / "pipe.sh").string(), (dir / "zero.sh").string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(paths, expected);
  for (auto& a : real_alerts()) {
    SCOPED_TRACE(a.description);
    EXPECT_EQ(a.details["event_type"], "created");
    bool special =
        a.description == (dir / "pipe.sh").string() || a.description == (dir / "zero.sh").string();
    if (special) {
      EXPECT_EQ(a.details["hash"], "");
    }
  }
}

}  // namespace
