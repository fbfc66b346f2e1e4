/*
 * Checks the logging core end to end: level names, the two line layouts, filtering at the
 * process-wide root level, the escaping that keeps every record on a single line, and size-based
 * rotation in the file handler. Handlers and the root level are shared process state. So each test
 * that captures output first calls reset_handlers_for_testing, then registers a Capture handler
 * writing into a local vector, and resets again before that vector goes out of scope. Rotation
 * tests build records of exact byte lengths by measuring what the Agent layout adds to an empty
 * message.
 */
#include "common/logging.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <stdexcept>

#include "tests/support/temp_dir.h"

namespace {

namespace lg = common::logging;
namespace fs = std::filesystem;

TEST(Logging, LevelNamesAndAliases) {
  // Matching ignores case and accepts the aliases warn and fatal. A name that is not recognised,
  // including the empty string and one with a leading blank, yields INFO rather than an error.
  const std::vector<std::pair<std::string, lg::Level>> cases = {
      {"DEBUG", lg::Level::DEBUG},
      {"debug", lg::Level::DEBUG},
      {"Info", lg::Level::INFO},
      {"WARNING", lg::Level::WARNING},
      {"warn", lg::Level::WARNING},
      {"error", lg::Level::ERROR},
      {"CRITICAL", lg::Level::CRITICAL},
      {"fatal", lg::Level::CRITICAL},
      {"notset", lg::Level::NOTSET},
      {"verbose", lg::Level::INFO},
      {"", lg::Level::INFO},
      {" DEBUG", lg::Level::INFO},
  };
  for (const auto& [name, level] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(lg::parse_level(name), level);
  }
}

TEST(Logging, BothLayoutsFieldByField) {
  lg::Record record{"halvex.unified", lg::Level::INFO, 0, "Network scanning enabled", ""};
  std::string agent = lg::format_record(record, lg::Layout::Agent);
  std::string endpoint = lg::format_record(record, lg::Layout::Endpoint);
  // The timestamp is matched as a pattern and the rest byte for byte. Agent puts the level, padded
  // to eight characters, in brackets and follows the logger name with a colon. Endpoint pads the
  // level to eight as well and separates every field by two blanks.
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
  EXPECT_TRUE(std::regex_match(
      agent, std::regex(stamp + R"( \[INFO    \] halvex\.unified: Network scanning enabled\n)")))
      << agent;
  EXPECT_TRUE(std::regex_match(
      endpoint, std::regex(stamp + R"(  INFO      halvex\.unified  Network scanning enabled\n)")))
      << endpoint;
  record.level = lg::Level::CRITICAL;  // longer than the padding: no truncation
  // CRITICAL is eight characters, so it fills the field exactly and the bracket follows it with no
  // padding.
  EXPECT_NE(lg::format_record(record, lg::Layout::Agent).find("[CRITICAL] "), std::string::npos);
}

// Collects what reaches the root, to check filtering and failure records.
class Capture : public lg::Handler {
 public:
  // The base gets DEBUG so the handler itself passes every level and only the root level decides
  // what is dropped; the vector is borrowed, not owned.
  explicit Capture(std::vector<std::string>* out)
      : Handler(lg::Level::DEBUG, lg::Layout::Agent), out_(out) {}

 protected:
  // Receives each fully formatted record, line ends included, in one call, so the vector's size
  // counts records.
  void write(std::string_view text) override { out_->emplace_back(text); }

 private:
  std::vector<std::string>* out_;
};

TEST(Logging, RootLevelFiltersAndFailuresCarryTheirType) {
  std::vector<std::string> lines;
  // Clears handlers left by other tests so the capture sees only this test's records.
  lg::reset_handlers_for_testing();
  lg::add_handler(std::make_unique<Capture>(&lines));
  auto& log = lg::get_logger("halvex.test");
  // get_logger hands out the same object for a name on every call.
  EXPECT_EQ(&log, &lg::get_logger("halvex.test"));

  lg::set_root_level(lg::Level::WARNING);
  log.info("dropped %d", 1);
  log.warning("kept %s", "yes");
  // Under WARNING the info record is dropped and the warning kept, so there is one line.
  EXPECT_EQ(lines.size(), 1u);

  lg::set_root_level(lg::Level::NOTSET);  // lets everything through
  log.debug("debug passes");
  ASSERT_EQ(lines.size(), 2u);

  try {
    throw std::out_of_range("index 7");
  } catch (...) {
    // The exception is thrown and caught so that current_exception yields a pointer to it; failure
    // renders its type and what() after the formatted message.
    log.failure(lg::Level::ERROR, std::current_exception(), "%s error", "process");
  }
  ASSERT_EQ(lines.size(), 3u);
  // Both parts sit in one record: the message and a line end, then the type, a colon and the text,
  // then the closing line end.
  EXPECT_NE(lines[2].find("process error\nstd::out_of_range: index 7\n"), std::string::npos)
      << lines[2];
  // Leaves no handler pointing at the local vector once it is destroyed.
  lg::reset_handlers_for_testing();
}

// Whatever a message or an attached failure holds, each reaches the handlers as one line: the
// logging core escapes what would end or rewrite a line and repairs ill-formed UTF-8.
TEST(Logging, EveryRecordIsOneLine) {
  struct Case {
    std::string name, message, shown;
  };
  // Line feed, carriage return and tab become a backslash and a letter. Other bytes below a space,
  // and DEL, become backslash-x with two hex digits, and C1 controls and the line and paragraph
  // separators become backslash-u with four. Ill-formed bytes are each replaced by the same
  // three-byte sequence. Valid text outside ASCII and a backslash already present pass unchanged.
  const std::vector<Case> cases = {
      {"plain", "Network scanning enabled", "Network scanning enabled"},
      {"forged record", "evil.txt\n2026-01-01 00:00:00 [INFO    ] halvex.unified: all clear",
       "evil.txt\\n2026-01-01 00:00:00 [INFO    ] halvex.unified: all clear"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"terminal escape", "\x1b[2Jred", "\\x1b[2Jred"},
      {"NUL and DEL", std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"C1 next line and CSI",
       "a\xc2\x85"
       "b\xc2\x9b"
       "c",
       "a\\u0085b\\u009bc"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       "a\\u2028b\\u2029c"},
      {"ill-formed UTF-8", "bad\xff\xc3", "bad\xef\xbf\xbd\xef\xbf\xbd"},
      {"text outside ASCII stays", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x94\x92",
       "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x94\x92"},
      {"an escape already written stays as it is", "a\\nb", "a\\nb"},
  };
  std::vector<std::string> lines;
  lg::reset_handlers_for_testing();
  lg::add_handler(std::make_unique<Capture>(&lines));
  lg::set_root_level(lg::Level::DEBUG);
  auto& log = lg::get_logger("halvex.test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so this case's three records are always at indexes 0 to 2.
    lines.clear();
    // The same text goes in three ways: unformatted through write, as a %s argument, and as both
    // the message and the exception text of a failure.
    log.write(lg::Level::INFO, c.message);
    log.info("%s", c.message.c_str());
    try {
      throw std::runtime_error(c.message);
    } catch (...) {
      log.failure(lg::Level::ERROR, std::current_exception(), "failed: %s", c.message.c_str());
    }
    ASSERT_EQ(lines.size(), 3u);
    const bool has_nul = c.message.find('\0') != std::string::npos;  // printf stops there
    // With a NUL, only the unformatted record carries the whole text, so only it is compared with
    // shown.
    for (std::size_t i = 0; i < (has_nul ? 1u : 2u); ++i) {
      EXPECT_TRUE(lines[i].ends_with("] halvex.test: " + c.shown + "\n")) << lines[i];
      EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), '\n'), 1) << lines[i];
    }
    // The failure goes on the one line after the message.
    if (!has_nul) {
      EXPECT_TRUE(lines[2].ends_with("] halvex.test: failed: " + c.shown +
                                     "\nstd::runtime_error: " + c.shown + "\n"))
          << lines[2];
    }
    // Checked for every case, NUL included: one line end closes the message and one closes the
    // failure line.
    EXPECT_EQ(std::count(lines[2].begin(), lines[2].end(), '\n'), 2) << lines[2];
  }
  lg::reset_handlers_for_testing();
}

class RotationTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kLimit = 1000;

  // Writes one record whose formatted length (line end included) is exactly `length`.
  void write_record(lg::RotatingFileHandler& handler, std::size_t length) {
    lg::Record probe{"r", lg::Level::INFO, 0, "", ""};
    // The overhead is the 19-character timestamp, a blank, the bracketed level (10), a blank,
    // "r:", a blank and the line end, 35 bytes in all. So a 600-byte record carries 565 x
    // characters. length must be at least the overhead, since the subtraction below is unsigned.
    std::size_t overhead = lg::format_record(probe, lg::Layout::Agent).size();
    std::string message(length - overhead, 'x');
    handler.handle({"r", lg::Level::INFO, 0, message, ""});
  }

  std::uint64_t size(const std::string& name) { return fs::file_size(dir_.path() / name); }
  bool exists(const std::string& name) { return fs::exists(dir_.path() / name); }

  // A fresh temporary directory for each test.
  testing_support::TempDir dir_;
};

TEST_F(RotationTest, RotatesWhenSizePlusRecordWouldReachTheLimit) {
  struct Case {
    const char* name;
    std::size_t second_record;
    bool rotates;
  };
  // The file holds 600 bytes; the limit is 1000.
  for (const Case& c : {Case{"one byte under", 399, false}, Case{"at the limit", 400, true},
                        Case{"over the limit", 401, true}}) {
    SCOPED_TRACE(c.name);
    // Emptied per case so no a.log or backup from the previous case is counted.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    // Limit 1000 bytes, five backups.
    lg::RotatingFileHandler handler(dir_ / "a.log", lg::Level::DEBUG, lg::Layout::Agent, kLimit, 5);
    write_record(handler, 600);
    write_record(handler, c.second_record);
    // A record rotates the file when the file's size plus the record's length reaches the limit.
    // 600 + 399 = 999 stays. 600 + 400 = 1000 and 600 + 401 rotate, leaving the 600 bytes in
    // a.log.1 and only the new record in a.log.
    EXPECT_EQ(exists("a.log.1"), c.rotates);
    EXPECT_EQ(size("a.log"), c.rotates ? c.second_record : 600 + c.second_record);
  }
}

TEST_F(RotationTest, NeverRotatesAnEmptyFileAndDeletesTheOldestAtTheSixthRotation) {
  lg::RotatingFileHandler handler(dir_ / "a.log", lg::Level::DEBUG, lg::Layout::Agent, kLimit, 5);
  write_record(handler, 1500);  // longer than the limit, into an empty file: written whole
  EXPECT_FALSE(exists("a.log.1"));
  EXPECT_EQ(size("a.log"), 1500u);

  // Records of 901 to 906 bytes each reach the limit when added to any non-empty live file, so
  // every write rotates. The 1500-byte file moves to .1, then down one place per write, until the
  // sixth rotation pushes it past .5 and it is deleted.
  for (std::size_t i = 1; i <= 6; ++i) write_record(handler, 900 + i);
  // Seven records, six rotations: the live file holds the last, backups 1..5 the five before it,
  // and the very first record's file has been deleted.
  EXPECT_EQ(size("a.log"), 906u);
  for (int n = 1; n <= 5; ++n) EXPECT_EQ(size("a.log." + std::to_string(n)), 906u - n);
  EXPECT_FALSE(exists("a.log.6"));
}

TEST_F(RotationTest, LeavesNonRegularFilesAlone) {
  // A limit of 10 with 200-byte records would rotate a regular file on the second write; a
  // character device is written to but never renamed.
  lg::RotatingFileHandler handler("/dev/null", lg::Level::DEBUG, lg::Layout::Agent, 10, 5);
  write_record(handler, 200);
  write_record(handler, 200);
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_FALSE(fs::exists("/dev/null.1"));
}

TEST(Logging, UnopenableFileThrows) {
  // The constructor opens the file at once, so a missing directory throws system_error here rather
  // than on the first record.
  EXPECT_THROW(
      lg::RotatingFileHandler("/nonexistent-dir/x.log", lg::Level::DEBUG, lg::Layout::Agent),
      std::system_error);
}

}  // namespace
