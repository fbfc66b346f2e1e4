// UTF-8 decoding that never fails: text from outside (process names, file names, command lines)
// may hold any bytes, and every writer of JSON text or log lines must still produce valid text.
//
// Ill-formed input is replaced the way the Unicode standard recommends ("maximal subparts"):
// each maximal prefix of a well-formed sequence that cannot be completed becomes one U+FFFD,
// and a byte that cannot start a sequence becomes one U+FFFD. Surrogate code points and
// overlong forms are ill-formed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common::utf8 {

inline constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes the code point at `pos` and advances `pos` past it (or past the ill-formed bytes, for
// which it returns REPLACEMENT). `pos` must be below `text.size()`.
char32_t decode(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of `cp` (a scalar value) to `out`.
void append(std::string& out, char32_t cp);

// True when `text` is well-formed UTF-8.
bool is_valid(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD; valid text comes back unchanged.
std::string repair(std::string_view text);

// `text` made safe for one log line: repaired as above, with CR, LF and tab written as \r, \n and
// \t, the other C0 controls and DEL as \xNN, and the C1 controls and the line and paragraph
// separators (U+2028, U+2029) as \uNNNN, so text from outside cannot start a forged record or
// steer a terminal. The logging core applies it to every record.
std::string one_line(std::string_view text);

// True when `one_line` would return `text` unchanged.
bool is_one_line(std::string_view text);

}  // namespace common::utf8
