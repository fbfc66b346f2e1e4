// The one writer of JSON text in the agent: request bodies, queued payloads, the alert store's
// details, statistics lines. Every JSON text the agent produces comes from here, so that the
// cloud service and anyone reading the local stores see a single, stable form:
//
// - one line, ", " between items and ": " after each key; keys in insertion order;
// - every character outside printable ASCII as a \u escape (lower-case hex, surrogate pairs above
//   U+FFFF); the short escapes \" \\ \n \r \t \b \f where they exist;
// - text that is not valid UTF-8 never fails the write: each ill-formed sequence is written as
//   U+FFFD (see common/utf8.h);
// - integers as integers; doubles in the shortest form that reads back to the same double, with
//   ".0" on integral values (1.0, 0.1, 1e-05, 1e+16, 1700000000.123456): fixed notation from
//   1e-4 up to below 1e16, exponent notation with at least two exponent digits outside that;
//   NaN and the infinities, which JSON cannot hold, as null.
//
// The pretty form is the same writer with one element or member per line and two spaces of
// indentation per level (the update history file). Its indentation grows with the nesting, so it
// refuses a value nested deeper than PRETTY_MAX_DEPTH levels (std::length_error).
//
// Threads: pure functions.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace common {

std::string json_text(const nlohmann::ordered_json& value);
inline constexpr int PRETTY_MAX_DEPTH = 64;
std::string json_text_pretty(const nlohmann::ordered_json& value);
// The levels of arrays and objects in `value` (0 for a scalar), counted no further than `limit`
// + 1.
int json_depth(const nlohmann::ordered_json& value, int limit = PRETTY_MAX_DEPTH);

// Appends the text of `value` to `out`; `indent` < 0 gives the one-line form.
void append_json_text(std::string& out, const nlohmann::ordered_json& value, int indent = -1);

// The quoted, escaped JSON string for `text`.
void append_json_string(std::string& out, std::string_view text);

// The number forms used above, appended: integers as they are, doubles as "1.0", "1e-05",
// "null" for NaN.
void append_json_integer(std::string& out, std::int64_t value);
void append_json_double(std::string& out, double value);

// The number form of a double used above ("1.0", "1e-05", "null" for NaN).
std::string json_double(double value);

}  // namespace common
