/*
 * Writes nlohmann ordered_json values as JSON text without the library's dump. append_value walks
 * the value recursively and keeps object members in their stored order; strings go through
 * append_json_string and floats through append_double. An indent below zero puts everything on one
 * line with ", " between items. Zero or more puts each item on its own line, indented by indent
 * times depth spaces. Every byte outside printable ASCII becomes an escape, so the output is pure
 * ASCII. json_text_pretty measures nesting with json_depth first and refuses values deeper than
 * PRETTY_MAX_DEPTH.
 */
#include "common/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "common/utf8.h"

namespace common {
namespace {

using Json = nlohmann::ordered_json;

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  char buf[6] = {'\\',
                 'u',
                 kHex[(unit >> 12) & 0xF],
                 kHex[(unit >> 8) & 0xF],
                 kHex[(unit >> 4) & 0xF],
                 kHex[unit & 0xF]};
  out.append(buf, sizeof buf);
}

// NaN and the infinities become null, which keeps the text valid JSON.
void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits in scientific form, "d.ddde+XX", then laid out in fixed or
  // exponent notation by the decimal exponent.
  char sci[32];
  auto [end, ec] = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  (void)ec;  // 32 bytes always hold a double
  const char* p = sci;
  if (*p == '-') out += *p++;
  char digits[20];
  int ndigits = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[ndigits++] = *p;
  }
  int exponent = 0;
  std::from_chars(*(p + 1) == '+' ? p + 2 : p + 1, end, exponent);
  const int point = exponent + 1;  // digits are 0.d1d2... times 10^point

  // Trace 1700000000.0: "1.7e+09" gives digits 17, exponent 9 and point 10, written
  // "1700000000.0". 0.001 gives point -2 and "0.001". 1e-05 (point -4) and 1e+17 (point 18) keep
  // the exponent form.
  if (point <= -4 || point > 16) {
    out += digits[0];
    if (ndigits > 1) {
      out += '.';
      out.append(digits + 1, ndigits - 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  } else if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, ndigits);
  } else if (point >= ndigits) {
    // Whole values end in ".0", which keeps them apart from the integer forms.
    out.append(digits, ndigits);
    out.append(static_cast<std::size_t>(point - ndigits), '0');
    out += ".0";
  } else {
    out.append(digits, point);
    out += '.';
    out.append(digits + point, ndigits - point);
  }
}

template <typename Int>
void append_integer(std::string& out, Int value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

void newline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent) * depth, ' ');
}

// Empty containers stay "[]" and "{}" on one line even when indented, and discarded values are
// written as null.
void append_value(std::string& out, const Json& value, int indent, int depth) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      append_integer(out, value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      append_double(out, value.get<double>());
      return;
    case Json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::binary: {
      // Never produced by the agent; written as the array of its bytes so the text stays JSON.
      out += '[';
      bool first = true;
      for (std::uint8_t b : value.get_binary()) {
        if (!first) out += ", ";
        first = false;
        append_integer(out, static_cast<unsigned>(b));
      }
      out += ']';
      return;
    }
    case Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        // The compact form separates items with ", ", and the indented form uses a bare ',' before
        // the line break.
        if (!first) out += indent < 0 ? ", " : ",";
        first = false;
        if (indent >= 0) newline(out, indent, depth + 1);
        append_value(out, element, indent, depth + 1);
      }
      if (indent >= 0) newline(out, indent, depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += indent < 0 ? ", " : ",";
        first = false;
        if (indent >= 0) newline(out, indent, depth + 1);
        append_json_string(out, key);
        out += ": ";
        append_value(out, member, indent, depth + 1);
      }
      if (indent >= 0) newline(out, indent, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Printable ASCII other than the two that need a backslash goes out in runs.
    std::size_t run = pos;
    while (run < text.size()) {
      const unsigned char c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      ++run;
    }
    out.append(text.data() + pos, run - pos);
    pos = run;
    if (pos >= text.size()) break;

    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      ++pos;
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          append_u_escape(out, c);
      }
      continue;
    }
    const char32_t cp = utf8::decode(text, pos);
    if (cp < 0x10000) {
      append_u_escape(out, static_cast<unsigned>(cp));
    } else {
      const unsigned v = static_cast<unsigned>(cp) - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out += '"';
}

void append_json_text(std::string& out, const nlohmann::ordered_json& value, int indent) {
  append_value(out, value, indent, 0);
}

std::string json_text(const nlohmann::ordered_json& value) {
  std::string out;
  out.reserve(256);
  append_value(out, value, -1, 0);
  return out;
}

// Scalars count 0, and a container counts one more than its deepest child. Each level lowers
// limit, and below zero a container counts as 1 without being looked into. So the result is exact
// up to limit and otherwise only some value above it: [[[1]]] with limit 0 gives 2.
int json_depth(const nlohmann::ordered_json& value, int limit) {
  if (!value.is_array() && !value.is_object()) return 0;
  if (limit < 0) return 1;
  int deepest = 0;
  for (const auto& element : value) {
    deepest = std::max(deepest, json_depth(element, limit - 1));
    // Once the depth is past limit the answer is already known, so the remaining children are
    // skipped.
    if (deepest > limit) break;
  }
  return deepest + 1;
}

std::string json_text_pretty(const nlohmann::ordered_json& value) {
  // Depth is checked before writing, so a value nested too deeply throws length_error before any
  // text is built.
  if (json_depth(value) > PRETTY_MAX_DEPTH) {
    throw std::length_error("JSON value nested deeper than " + std::to_string(PRETTY_MAX_DEPTH) +
                            " levels");
  }
  std::string out;
  append_value(out, value, 2, 0);
  return out;
}

void append_json_integer(std::string& out, std::int64_t value) { append_integer(out, value); }

void append_json_double(std::string& out, double value) { append_double(out, value); }

std::string json_double(double value) {
  std::string out;
  append_double(out, value);
  return out;
}

}  // namespace common
