#include "common/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/utf8.h"

namespace {

using Json = nlohmann::ordered_json;

// name feeds SCOPED_TRACE so a failing row is identified.
struct TextCase {
  const char* name;
  Json value;
  std::string expected;
};

// Builds a JSON string straight from the bytes, so invalid UTF-8 can reach json_text and exercise
// its repair path.
Json str(std::string bytes) { return Json(std::move(bytes)); }

TEST(JsonText, WritesTheOneLineForm) {
  // The one-line form puts one space after each comma and colon. Repair works per byte for
  // overlong forms, encoded surrogates, values above U+10FFFF and lone continuations, for example
  // three bytes giving three U+FFFD, but a truncated sequence gives a single U+FFFD for the whole
  // prefix.
  const std::vector<TextCase> cases = {
      {"scalars", Json::array({true, false, nullptr, 0, -1, "x"}),
       R"([true, false, null, 0, -1, "x"])"},
      {"int64 range",
       Json::array({std::numeric_limits<std::int64_t>::max(),
                    std::numeric_limits<std::int64_t>::min(),
                    std::numeric_limits<std::uint64_t>::max()}),
       "[9223372036854775807, -9223372036854775808, 18446744073709551615]"},
      {"keys keep insertion order", Json{{"z", 1}, {"a", 2}, {"m", 3}},
       R"({"z": 1, "a": 2, "m": 3})"},
      {"nesting and empty containers",
       Json{{"a", {{"b", Json::array({1, Json{{"c", Json::array()}}})}, {"d", Json::object()}}}},
       R"({"a": {"b": [1, {"c": []}], "d": {}}})"},
      {"empty object", Json::object(), "{}"},
      {"empty array", Json::array(), "[]"},
      {"short escapes", str("q\"b\\s/\n\r\t\b\f"), R"("q\"b\\s/\n\r\t\b\f")"},
      {"other controls and DEL", str(std::string("\x01\x1f\x7f", 3) + std::string(1, '\0')),
       R"("\u0001\u001f\u007f\u0000")"},
      {"two-byte and three-byte characters", str("caf\xc3\xa9 \xe2\x82\xac \xe4\xb8\xad"),
       R"("caf\u00e9 \u20ac \u4e2d")"},
      {"astral characters as surrogate pairs", str("\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"),
       R"("\ud83d\ude00\udbff\udfff")"},
      {"non-ASCII keys", Json{{"\xd0\xba", 1}}, R"({"\u043a": 1})"},
      {"stray byte",
       str("a\xff"
           "b"),
       R"("a\ufffdb")"},
      {"truncated sequence at the end", str("x\xe2\x82"), R"("x\ufffd")"},
      {"truncated sequence before ASCII",
       str("\xf0\x9f\x98"
           "A"),
       R"("\ufffdA")"},
      {"overlong form", str("\xc0\xaf"), R"("\ufffd\ufffd")"},
      {"encoded surrogate", str("\xed\xa0\x80"), R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", str("\xf4\x90\x80\x80"), R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"lone continuation bytes", str("\x80\xbf"), R"("\ufffd\ufffd")"},
      {"real U+FFFD stays one", str("\xef\xbf\xbd"), R"("\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(common::json_text(c.value), c.expected);
  }
}

TEST(JsonText, WritesDoublesInTheirShortestRoundTripForm) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {123.0, "123.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.30000000000000004, "0.30000000000000004"},
      {1700000000.123456, "1700000000.123456"},
      // Fixed notation from 1e-4 to below 1e16, exponent notation outside.
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {2.5e-05, "2.5e-05"},
      {-1e-07, "-1e-07"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {123456789012345680000.0, "1.2345678901234568e+20"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(common::json_text(Json(value)), expected);
    // "null" does not parse back to a double, so only finite values get the round-trip check.
    if (std::isfinite(value)) {
      // Reads back to the same double, so times keep their fractions.
      EXPECT_EQ(Json::parse(expected).get<double>(), value);
    }
  }
}

// Empty containers stay as [] or {} on one line, nested items indent two more spaces per level,
// and no newline follows the closing brace.
TEST(JsonText, PrettyFormIndentsByTwoWithOneItemPerLine) {
  Json value{{"a", {{"b", Json::array({1, Json{{"c", Json::array()}}})}, {"d", Json::object()}}},
             {"e", "\xc3\xa9"},
             {"f", 0.5}};
  EXPECT_EQ(common::json_text_pretty(value),
            "{\n"
            "  \"a\": {\n"
            "    \"b\": [\n"
            "      1,\n"
            "      {\n"
            "        \"c\": []\n"
            "      }\n"
            "    ],\n"
            "    \"d\": {}\n"
            "  },\n"
            "  \"e\": \"\\u00e9\",\n"
            "  \"f\": 0.5\n"
            "}");
  EXPECT_EQ(common::json_text_pretty(Json::array()), "[]");
}

TEST(JsonText, OutputIsAsciiJsonThatParsesBackToTheRepairedValue) {
  Json value{{"name", "bad\xff\xfe name \xe2\x80\x94 ok"},
             {"list", {"\x1b[31m", "\xf0\x9f\x92\xa9"}}};
  const std::string text = common::json_text(value);
  // Every output byte must be printable ASCII, so the ESC byte and the four-byte character must
  // appear only as escapes.
  for (unsigned char c : text) ASSERT_TRUE(c >= 0x20 && c < 0x7f) << text;
  Json back = Json::parse(text);
  // Each of the two stray bytes became its own U+FFFD, while the valid three-byte character
  // survives unchanged.
  EXPECT_EQ(back["name"], "bad\xef\xbf\xbd\xef\xbf\xbd name \xe2\x80\x94 ok");
  // The list held only valid UTF-8, so parsing the escaped text gives back exactly the input.
  EXPECT_EQ(back["list"], value["list"]);
}

TEST(Utf8, OneLineEscapesControlCharactersAndRepairs) {
  // CR, LF and tab become backslash letters and other control bytes become \x with two hex digits,
  // so an embedded newline cannot start a fake log line. Valid UTF-8 passes through as raw bytes,
  // and a bad byte becomes the raw bytes of U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {"evil\n2026-01-01 00:00:00 [CRITICAL] forged",
       "evil\\n2026-01-01 00:00:00 [CRITICAL] forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(common::utf8::one_line(input), expected);
  }
}

}  // namespace
