/*
 * Checks the settings file reader. parse_settings splits text into ordered key and value entries,
 * parse_decimal reads integers, and load_settings_file copies entries into the environment without
 * overriding what is already set.
 */
#include "common/settings_file.h"

#include <gtest/gtest.h>

#include "common/environment.h"
#include "tests/support/temp_dir.h"

namespace {

using common::parse_settings;
using common::SettingsEntry;

struct ParseCase {
  const char* name;
  std::string text;
  std::vector<std::pair<std::string, std::string>> expected;
};

TEST(SettingsFile, ParsesEveryLineShape) {
  // Lines end at LF, CRLF or a lone CR. Blank lines, lines whose first non-blank is #, lines with
  // no equals sign or an empty key, and lines holding a NUL are skipped. Only the first equals
  // sign splits, key and value are trimmed, then quote characters of either kind are stripped from
  // both ends of the value. So '"x"' yields x and "'" yields an empty value.
  const std::vector<ParseCase> cases = {
      {"plain", "A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}},
      {"crlf and cr-only line ends", "A=1\r\nB=2\rC=3", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"comments, blanks, no equals", "  # A=1\n\n   \nnoequals\nB=2\n", {{"B", "2"}}},
      {"line starting with equals", "=value\nA=1", {{"A", "1"}}},
      {"empty value", "A=\n", {{"A", ""}}},
      {"only the first equals separates", "A=b=c==\n", {{"A", "b=c=="}}},
      {"trimmed key and value", "  KEY \t=  some value  \n", {{"KEY", "some value"}}},
      {"double-quoted value with equals", "T=\"a=b\"\n", {{"T", "a=b"}}},
      {"mixed quotes stripped", "X='\"x\"'\n", {{"X", "x"}}},
      {"blanks inside quotes kept", "X=\" a \"\n", {{"X", " a "}}},
      {"only quotes", "X=\"'\"\n", {{"X", ""}}},
      {"inner quotes kept", "X=it's\n", {{"X", "it's"}}},
      {"hash after key is data", "A=1 # not a comment\n", {{"A", "1 # not a comment"}}},
      {"duplicates kept in order", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
      {"binary bytes pass through", std::string("K=\xff\xfe\x01\n", 7), {{"K", "\xff\xfe\x01"}}},
      {"NUL in value skipped", std::string("K=a\0b\nL=1\n", 10), {{"L", "1"}}},
      {"no trailing line end", "A=1", {{"A", "1"}}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> got;
    // Copies into pairs so entries compare with the expected list, order and duplicates included.
    for (const SettingsEntry& e : parse_settings(c.text)) got.emplace_back(e.key, e.value);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(SettingsFile, HugeValueIsKeptWhole) {
  // Five mebibytes on one line: no line length limit cuts the value.
  std::string value(5 * 1024 * 1024, 'v');
  auto entries = parse_settings("BIG=" + value + "\n");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].value.size(), value.size());
}

TEST(SettingsFile, ParsesDecimalIntegers) {
  // Blanks around the number and one leading sign are allowed. Anything else, an empty string, or
  // a value beyond the range of long long gives an empty optional.
  const std::vector<std::pair<std::string, std::optional<long long>>> cases = {
      {"42", 42},  {" 7 ", 7},  {"+5", 5},     {"-3", -3},  {"", {}},
      {"abc", {}}, {"1.5", {}}, {"12abc", {}}, {"+-1", {}}, {"99999999999999999999", {}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(common::parse_decimal(text), expected);
  }
}

TEST(SettingsFile, EnvironmentAndFirstOccurrenceWin) {
  testing_support::TempDir dir;
  auto file = dir / ".env";
  testing_support::write_file(file,
                              "HALVEX_T_PRESET=file\nHALVEX_T_EMPTY=file\nHALVEX_T_NEW=first\n"
                              "HALVEX_T_NEW=second\n");
  // A variable already set wins over the file even when its value is empty.
  common::env::set("HALVEX_T_PRESET", "env");
  common::env::set("HALVEX_T_EMPTY", "");
  // Unset first so the variable starts absent whatever the process environment held.
  common::env::unset("HALVEX_T_NEW");
  std::vector<std::string> applied;
  // The callback sees only entries actually applied: NEW once, for its first occurrence.
  common::load_settings_file(file, [&](const SettingsEntry& e) { applied.push_back(e.key); });
  EXPECT_EQ(common::env::get("HALVEX_T_PRESET"), "env");
  EXPECT_EQ(common::env::get("HALVEX_T_EMPTY"), "");
  EXPECT_EQ(common::env::get("HALVEX_T_NEW"), "first");
  EXPECT_EQ(applied, std::vector<std::string>{"HALVEX_T_NEW"});
  common::load_settings_file(dir / "missing.env");  // a missing file does nothing
  // Removes the test's variables so later tests start without them.
  for (auto name : {"HALVEX_T_PRESET", "HALVEX_T_EMPTY", "HALVEX_T_NEW"}) common::env::unset(name);
}

}  // namespace
