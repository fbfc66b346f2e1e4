#include "common/utf8.h"

namespace common::utf8 {
namespace {

// The range the second byte of a sequence may take, by lead byte (the Unicode standard's table
// of well-formed byte sequences); later bytes are always 0x80..0xBF.
struct Lead {
  int length;  // 0 for a byte that cannot start a sequence
  unsigned char second_low;
  unsigned char second_high;
};

Lead lead_of(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xC2) return {0, 0, 0};
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

constexpr char32_t ILL_FORMED = 0xFFFFFFFF;

char32_t decode_or_flag(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  const Lead lead = lead_of(b0);
  if (lead.length == 1) {
    ++pos;
    return b0;
  }
  if (lead.length == 0) {
    ++pos;
    return ILL_FORMED;
  }
  char32_t cp = b0 & (0xFF >> (lead.length + 1));
  std::size_t i = pos + 1;
  for (int k = 1; k < lead.length; ++k, ++i) {
    const unsigned char low = k == 1 ? lead.second_low : 0x80;
    const unsigned char high = k == 1 ? lead.second_high : 0xBF;
    if (i >= text.size() || byte(i) < low || byte(i) > high) {
      pos = i;  // the well-formed prefix read so far is one replacement
      return ILL_FORMED;
    }
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  pos = i;
  return cp;
}

}  // namespace

char32_t decode(std::string_view text, std::size_t& pos) {
  const char32_t cp = decode_or_flag(text, pos);
  return cp == ILL_FORMED ? REPLACEMENT : cp;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (decode_or_flag(text, pos) == ILL_FORMED) return false;
  }
  return true;
}

std::string repair(std::string_view text) {
  if (is_valid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (pos < text.size()) append(out, decode(text, pos));
  return out;
}

namespace {

// Code points that end or rewrite a line on a terminal or in a log viewer: the C0 controls, DEL,
// the C1 controls (NEL and CSI among them) and the Unicode line and paragraph separators.
bool breaks_line(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

void append_escape(std::string& out, char32_t cp) {
  constexpr char kHex[] = "0123456789abcdef";
  switch (cp) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (cp <= 0x7F) {
    out += "\\x";
  } else {
    out += "\\u";
    out += kHex[(cp >> 12) & 0xF];
    out += kHex[(cp >> 8) & 0xF];
  }
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

}  // namespace

bool is_one_line(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F) return false;
      ++pos;
      continue;
    }
    const char32_t cp = decode_or_flag(text, pos);
    if (cp == ILL_FORMED || breaks_line(cp)) return false;
  }
  return true;
}

std::string one_line(std::string_view text) {
  if (is_one_line(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = decode(text, pos);
    if (breaks_line(cp)) {
      append_escape(out, cp);
    } else {
      append(out, cp);
    }
  }
  return out;
}

}  // namespace common::utf8
