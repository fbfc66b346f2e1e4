// The local event log: one line of the full JSON form per event, rotation by the agent's log rule
// with no torn line even when a write fails part-way, one WARNING per failure episode, and the
// alert manager writing each alert once at its flush.
#include "endpoint/event_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "endpoint/monitor/alert_manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace ocsf = endpoint::ocsf;
using endpoint::EventLog;
using Json = nlohmann::ordered_json;
using Level = common::logging::Level;

constexpr const char* kLogger = "endpoint.event_log";

ocsf::SecurityEvent event(int n, std::string message = "description") {
  ocsf::SecurityEvent e(ocsf::CategoryUID::SYSTEM_ACTIVITY, ocsf::SeverityID::HIGH,
                        "event " + std::to_string(n));
  e.message = std::move(message);
  e.source = "process_monitor";
  e.time = 1700000000.25 + n;
  return e;
}

std::vector<ocsf::SecurityEvent> events(int first, int count) {
  std::vector<ocsf::SecurityEvent> out;
  for (int n = first; n < first + count; ++n) out.push_back(event(n));
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The "type_name" of every line of the file, which must all be whole events.
std::vector<std::string> names_in(const fs::path& path) {
  const std::string text = testing_support::read_file(path);
  if (!text.empty()) {
    EXPECT_EQ(text.back(), '\n') << path;
  }
  std::vector<std::string> names;
  for (const auto& line : lines_of(text)) {
    const Json data = Json::parse(line);
    EXPECT_EQ(data.size(), 21u) << line;
    names.push_back(data["type_name"].get<std::string>());
  }
  return names;
}

std::vector<std::string> names(int first, int count) {
  std::vector<std::string> out;
  for (int n = first; n < first + count; ++n) out.push_back("event " + std::to_string(n));
  return out;
}

std::size_t warnings(const halvex_test::LogCapture& capture) {
  std::size_t n = 0;
  for (const auto& r : capture.records_of(kLogger)) n += r.level == Level::WARNING;
  return n;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(EventLogPath, FollowsTheSetting) {
  const fs::path logs = "/home/u/.halvexcybersecurity/endpoint/logs";
  struct Case {
    const char* name;
    std::optional<std::string> setting;
    std::optional<fs::path> expected;
  };
  const std::vector<Case> cases = {
      {"unset", std::nullopt, logs / "events.ndjson"},
      {"empty", std::string(), logs / "events.ndjson"},
      {"off", std::string("off"), std::nullopt},
      {"OFF", std::string("OFF"), std::nullopt},
      {"absolute", std::string("/var/log/halvex/events.json"),
       fs::path("/var/log/halvex/events.json")},
      {"relative", std::string("siem/events.json"), logs / "siem/events.json"},
      {"a file named offline", std::string("offline"), logs / "offline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(endpoint::event_log_path(c.setting, logs), c.expected);
  }
}

TEST(EventLogLines, EachEventIsOneLineOfItsFullFormWithTheDeviceIdFilled) {
  testing_support::TempDir dir;
  const fs::path path = dir / "logs" / "events.ndjson";  // the directory is made
  halvex_test::LogCapture capture;
  EventLog log(path, "host-a");
  EXPECT_TRUE(capture.contains("Event log: " + path.string()));

  auto own = event(1, "caf\xc3\xa9 \xe2\x80\x94 \"quoted\"\nsecond line");
  own.device_id = "enrolled-device";
  own.raw_data = Json{{"pid", 42}};
  own.observables.push_back({"dest_ip", 2, "203.0.113.9", 0, ""});
  std::vector<ocsf::SecurityEvent> batch = {event(0), own};
  log.append(batch);

  const std::string text = testing_support::read_file(path);
  auto expected_first = event(0).to_dict();
  expected_first["device_id"] = "host-a";
  EXPECT_EQ(text,
            common::json_text(expected_first) + "\n" + common::json_text(own.to_dict()) + "\n");
  // Plain ASCII, so that any shipper reads it whatever its character set; the text survives.
  EXPECT_TRUE(std::all_of(text.begin(), text.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(ocsf::SecurityEvent::from_dict(Json::parse(lines[1])), own);
  EXPECT_EQ(Json::parse(lines[0])["device_id"], "host-a");
  EXPECT_EQ(mode_of(path), 0600u);
}

class EventLogRotation : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kLimit = 4096;
  fs::path path() const { return dir_ / "events.ndjson"; }
  fs::path backup(int n) const { return dir_ / ("events.ndjson." + std::to_string(n)); }

  testing_support::TempDir dir_;
};

// Lines go on filling a file while they fit; the line that would reach the limit starts the next
// file. Across six rotations the oldest backup goes, and what is left is every later line once,
// in order.
TEST_F(EventLogRotation, RotatesBeforeTheLineThatWouldReachTheLimit) {
  EventLog log(path(), "host", {.max_bytes = kLimit, .backup_count = 5});
  const std::size_t line_size = [&] {
    std::string line;
    endpoint::append_event_line(line, event(10), "host");
    return line.size();
  }();
  ASSERT_LT(line_size * 3, kLimit);
  int next = 0;
  for (int batch : {1, 7, 2, 13, 5, 9, 4, 11, 3}) {
    log.append(events(next, batch));
    next += batch;
  }
  ASSERT_FALSE(fs::exists(backup(6)));
  std::vector<std::string> kept;
  std::vector<fs::path> files;
  for (int n = 5; n >= 1; --n) files.push_back(backup(n));
  files.push_back(path());
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].string());
    ASSERT_TRUE(fs::exists(files[i]));
    EXPECT_EQ(mode_of(files[i]), 0600u);
    const auto size = fs::file_size(files[i]);
    EXPECT_LT(size, kLimit);
    // Full: the first line of the next file would have reached the limit.
    if (i + 1 < files.size()) {
      EXPECT_GE(size + line_size, kLimit);
    }
    auto in_file = names_in(files[i]);
    kept.insert(kept.end(), in_file.begin(), in_file.end());
  }
  ASSERT_FALSE(kept.empty());
  EXPECT_LT(kept.size(), static_cast<std::size_t>(next)) << "the oldest backup was deleted";
  EXPECT_EQ(kept, names(next - static_cast<int>(kept.size()), static_cast<int>(kept.size())));
}

TEST_F(EventLogRotation, ALineLongerThanTheLimitGoesWholeIntoAFreshFile) {
  EventLog log(path(), "host", {.max_bytes = kLimit, .backup_count = 5});
  log.append(events(0, 2));
  std::vector<ocsf::SecurityEvent> big = {event(2, std::string(2 * kLimit, 'x')), event(3)};
  log.append(big);
  EXPECT_EQ(names_in(backup(2)), names(0, 2));
  EXPECT_EQ(names_in(backup(1)), names(2, 1));
  EXPECT_GT(fs::file_size(backup(1)), kLimit);
  EXPECT_EQ(names_in(path()), names(3, 1));
}

// A shipper's own rotation (or a user's rm) moves the file away: the next append starts a new
// one at the path instead of writing into the moved or deleted file.
TEST_F(EventLogRotation, FollowsThePathWhenTheFileIsMovedOrDeleted) {
  EventLog log(path(), "host");
  log.append(events(0, 2));
  fs::rename(path(), dir_ / "moved");
  log.append(events(2, 1));
  fs::remove(path());
  log.append(events(3, 1));
  EXPECT_EQ(names_in(dir_ / "moved"), names(0, 2));
  EXPECT_EQ(names_in(path()), names(3, 1));
}

// Unwritable paths: one WARNING for the whole episode, however many appends fail, and one INFO
// with what was lost once the path works again.
TEST(EventLogFailure, OneWarningPerEpisodeAndAnInfoWhenWritableAgain) {
  testing_support::TempDir dir;
  testing_support::write_file(dir / "blocker", "a file where the directory should be");
  const fs::path path = dir / "blocker" / "events.ndjson";
  halvex_test::LogCapture capture;
  EventLog log(path, "host");
  log.append(events(0, 2));
  log.append(events(2, 3));
  EXPECT_EQ(warnings(capture), 1u);
  EXPECT_TRUE(capture.contains("Event log " + path.string() + " cannot be written ("));

  fs::remove(dir / "blocker");
  fs::create_directory(dir / "blocker");
  log.append(events(5, 1));
  log.append(events(6, 1));
  EXPECT_TRUE(capture.contains("Event log " + path.string() +
                               " is writable again (5 events could not be written)"));
  EXPECT_EQ(names_in(path), names(5, 2));

  fs::remove_all(dir / "blocker");
  testing_support::write_file(dir / "blocker", "blocked again");
  log.append(events(7, 1));
  EXPECT_EQ(warnings(capture), 2u) << "a second episode";
}

// A device that takes no data is no regular file: it is never rotated (renamed), and its
// failures are one episode.
TEST(EventLogFailure, ADeviceThatRefusesDataIsOneEpisodeAndNeverRotated) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is not writable here";
  halvex_test::LogCapture capture;
  EventLog log("/dev/full", "host", {.max_bytes = 10, .backup_count = 5});
  for (int i = 0; i < 3; ++i) log.append(events(i, 2));
  EXPECT_EQ(warnings(capture), 1u);
  EXPECT_TRUE(capture.contains("No space left on device"));
  EXPECT_TRUE(fs::exists("/dev/full"));
  EXPECT_FALSE(fs::exists("/dev/full.1"));
}

// A disk that fills up in the middle of a batch: the whole lines before stay, the torn one is cut
// off, and the first append after the disk has room again starts on a line of its own.
TEST(EventLogFailure, AWriteCutShortLeavesNoTornLine) {
  testing_support::TempDir dir;
  const fs::path path = dir / "events.ndjson";
  halvex_test::LogCapture capture;
  EventLog log(path, "host");
  log.append(events(0, 2));
  const auto size = fs::file_size(path);
  const auto line = size / 2;

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  limited.rlim_cur = size + line * 3 + line / 2;  // room for three and a half more lines
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  log.append(events(2, 6));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  EXPECT_EQ(warnings(capture), 1u);
  EXPECT_EQ(names_in(path), names(0, 5));

  log.append(events(8, 1));
  auto expected = names(0, 5);
  expected.push_back("event 8");
  EXPECT_EQ(names_in(path), expected);
  EXPECT_TRUE(capture.contains("is writable again"));
}

// The alert manager writes each alert once, at its flush, on the flusher's thread: `emit` leaves
// the file alone, and a store that keeps failing does not write an alert twice.
TEST(EventLogAlerts, EachAlertIsWrittenOnceAtItsFlushWhateverTheStoreDoes) {
  using endpoint::monitor::Alert;
  using endpoint::monitor::AlertCategory;
  using endpoint::monitor::Severity;
  testing_support::TempDir dir;
  const fs::path path = dir / "events.ndjson";
  EventLog log(path, "host-a");
  endpoint::monitor::AlertManager manager(dir / "data");
  manager.set_event_log(&log);

  auto alert = [](const std::string& title) {
    return Alert(Severity::HIGH, AlertCategory::PROCESS, title, "d", "", Json::object(),
                 1700000000.5);
  };
  manager.emit(alert("a1"));
  manager.emit(alert("a2"));
  EXPECT_EQ(testing_support::read_file(path), "") << "emit writes nothing";
  manager.flush();
  EXPECT_EQ(names_in(path), (std::vector<std::string>{"a1", "a2"}));
  const Json first = Json::parse(lines_of(testing_support::read_file(path))[0]);
  EXPECT_EQ(first["source"], "endpoint_monitor");
  EXPECT_EQ(first["device_id"], "host-a");
  EXPECT_EQ(first["severity_id"], 4);
  EXPECT_EQ(first["time"], 1700000000.5);

  // A directory in the store's place: the store cannot be opened, flush after flush.
  const fs::path store = manager.db_path();
  fs::remove(store);
  fs::create_directory(store);
  manager.emit(alert("a3"));
  EXPECT_ANY_THROW(manager.flush());
  manager.emit(alert("a4"));
  EXPECT_ANY_THROW(manager.flush());
  fs::remove(store);
  manager.flush();
  EXPECT_EQ(manager.buffered(), 0u);
  EXPECT_EQ(names_in(path), (std::vector<std::string>{"a1", "a2", "a3", "a4"}));
}

}  // namespace
