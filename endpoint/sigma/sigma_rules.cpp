/*
 * Compiles Sigma detection rules written in YAML into matchers and checks events against them.
 * RuleSet::add first walks each file's YAML events to refuse aliases and oversized input, then
 * loads the documents and compiles each one into a Rule. In a Rule, logsource picks one of three
 * event sources, tags give ATT&CK tactic and technique ids, and the detection becomes named
 * Selections plus condition trees built by ConditionParser. Each selection item becomes a
 * FieldMatcher whose values hold Alternatives (a Glob, a PCRE2 Regex or a Network); modifiers such
 * as contains, windash and base64offset are turned into glob patterns once, at load time. An Event
 * keeps both the raw and the lowered text of each field, so matching never lowercases. A construct
 * the code does not handle throws Unsupported, which skips only that rule, or the whole file for a
 * YAML fault, and reports the reason.
 */
#include "endpoint/sigma/sigma_rules.h"

// PCRE2 needs the code unit width before its header is included; 8 selects the byte-oriented API
// used by Regex below.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <arpa/inet.h>
#include <pcre2.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace endpoint::sigma {
namespace {

// The position of each name is the Field value it stands for: field_name indexes this array by the
// enum's value, and field_from_name turns a found index back into a Field, so this order must
// match the enum's order.
constexpr std::array<std::string_view, FIELD_COUNT> FIELD_NAMES = {
    "Image",        "CommandLine",      "ParentImage",     "ParentCommandLine", "User",
    "CurrentDirectory", "ProcessId",    "ParentProcessId", "TargetFilename",    "DestinationIp",
    "DestinationPort",  "Initiated",    "ImageDeleted",    "LdPreload",         "LdLibraryPath"};

// A rule that cannot be loaded; the text names the construct or the fault.
struct Unsupported : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Folds only A to Z; the bytes of multi-byte UTF-8 characters pass unchanged, so case-insensitive
// matching ignores case only for ASCII letters.
char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_char(c);
  return out;
}

// ---- values ----------------------------------------------------------------------------------

// A Sigma string: characters, each either plain or a wildcard ('*' any run, '?' one character).
struct Pattern {
  std::string text;
  std::vector<bool> wild;  // per character of `text`

  bool has_wildcards() const { return std::find(wild.begin(), wild.end(), true) != wild.end(); }
  // The only way a Pattern grows, which keeps `wild` exactly as long as `text`.
  void append(char c, bool is_wild) {
    text += c;
    wild.push_back(is_wild);
  }
};

// Sigma's escaping: "\*" and "\?" are plain characters, "\\" is one backslash, a backslash
// before anything else is itself.
Pattern parse_pattern(std::string_view value) {
  Pattern out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Only these three escapes are consumed. For example "a\*b*" gives text "a*b*" with only the
    // last star wild, and "\x" stays as two plain characters.
    if (c == '\\' && i + 1 < value.size() &&
        (value[i + 1] == '*' || value[i + 1] == '?' || value[i + 1] == '\\')) {
      out.append(value[++i], false);
    } else {
      out.append(c, c == '*' || c == '?');
    }
  }
  return out;
}

// Every character is literal, even a '*' or '?'.
Pattern plain_pattern(std::string_view text) {
  Pattern out;
  for (char c : text) out.append(c, false);
  return out;
}

// A compiled glob: a fast form when the pattern is one literal with stars only at its ends.
class Glob {
 public:
  enum class Kind { EXACT, PREFIX, SUFFIX, CONTAINS, ANY, GENERAL };

  // An uncased glob is lowered here and later compared against Event::lowered, so both sides are
  // folded the same way.
  Glob(Pattern pattern, bool cased) : cased_(cased) {
    if (!cased) {
      for (char& c : pattern.text) c = lower_char(c);
    }
    const auto& w = pattern.wild;
    const std::size_t n = pattern.text.size();
    // Counts the leading wild stars. An escaped '*' is not wild, so it stays part of the literal.
    std::size_t lead = 0;
    while (lead < n && w[lead] && pattern.text[lead] == '*') ++lead;
    std::size_t trail = 0;
    while (trail < n - lead && w[n - 1 - trail] && pattern.text[n - 1 - trail] == '*') ++trail;
    bool inner_wild = false;
    for (std::size_t i = lead; i < n - trail; ++i) inner_wild = inner_wild || w[i];
    // A wild character between the end stars, for example "a*b" or "a?c", needs the general
    // matcher; every other shape is one literal compared directly.
    if (inner_wild) {
      kind_ = Kind::GENERAL;
      pattern_ = std::move(pattern);
      return;
    }
    literal_ = pattern.text.substr(lead, n - lead - trail);
    // An empty pattern becomes EXACT with an empty literal and matches only an empty value; "*" or
    // "**" becomes ANY. Examples of the other kinds: "foo" is EXACT, "foo*" is PREFIX, "*foo" is
    // SUFFIX and "*foo*" is CONTAINS, each with literal "foo".
    if (lead == n) {
      kind_ = n == 0 ? Kind::EXACT : Kind::ANY;
    } else if (lead == 0 && trail == 0) {
      kind_ = Kind::EXACT;
    } else if (lead == 0) {
      kind_ = Kind::PREFIX;
    } else if (trail == 0) {
      kind_ = Kind::SUFFIX;
    } else {
      kind_ = Kind::CONTAINS;
    }
  }

  bool cased() const { return cased_; }

  bool matches(std::string_view value) const {
    switch (kind_) {
      case Kind::EXACT:
        return value == literal_;
      case Kind::PREFIX:
        return value.starts_with(literal_);
      case Kind::SUFFIX:
        return value.ends_with(literal_);
      case Kind::CONTAINS:
        return value.find(literal_) != std::string_view::npos;
      case Kind::ANY:
        return true;
      case Kind::GENERAL:
        return general(value);
    }
    return false;
  }

 private:
  // Wildcard matching with one backtrack point (the last star), linear in practice.
  bool general(std::string_view value) const {
    const std::string& p = pattern_.text;
    const auto& w = pattern_.wild;
    std::size_t pi = 0, vi = 0, star = std::string::npos, mark = 0;
    while (vi < value.size()) {
      if (pi < p.size() && w[pi] && p[pi] == '*') {
        star = pi++;
        mark = vi;
      } else if (pi < p.size() && ((w[pi] && p[pi] == '?') || (!w[pi] && p[pi] == value[vi]))) {
        ++pi;
        ++vi;
      } else if (star != std::string::npos) {
        pi = star + 1;
        vi = ++mark;
      } else {
        return false;
      }
    }
    while (pi < p.size() && w[pi] && p[pi] == '*') ++pi;
    return pi == p.size();
  }

  bool cased_;
  Kind kind_ = Kind::EXACT;
  std::string literal_;
  Pattern pattern_;
};

class Regex {
 public:
  Regex(const std::string& expression, std::uint32_t options) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // On a compile failure the rule is refused with the start of the expression and PCRE2's own
    // message.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(),
                          options, &error, &offset, nullptr);
    if (!code_) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof message);
      throw Unsupported("regular expression '" + expression.substr(0, 80) +
                        "': " + reinterpret_cast<const char*>(message));
    }
    // The JIT result is not checked; pcre2_match runs the JIT code when compilation produced it
    // and interprets the pattern otherwise.
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
    // One match context per Regex carries the limits for every match made with it.
    context_ = pcre2_match_context_create(nullptr);
    // A pathological expression against a long command line gives up instead of hanging.
    pcre2_set_match_limit(context_, 200000);
    // The depth limit bounds backtracking memory in the interpreter, alongside the step limit
    // above.
    pcre2_set_depth_limit(context_, 5000);
  }
  ~Regex() {
    pcre2_match_context_free(context_);
    pcre2_code_free(code_);
  }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The match data is created once per thread and shared by every Regex matched on that thread.
  // One pair is enough because only whether the pattern matched is used.
  bool matches(std::string_view value) const {
    struct Data {
      pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
      ~Data() { pcre2_match_data_free(data); }
    };
    thread_local Data data;
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(value.data()), value.size(), 0,
                               0, data.data, context_);
    // A negative code means either no match or an error such as reaching the match limit; both
    // count as no match.
    return rc >= 0;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_context* context_ = nullptr;
};

// `bytes` holds the network address in network byte order; only the first `prefix` bits take part
// in a comparison.
struct Network {
  int family = AF_INET;
  std::array<unsigned char, 16> bytes{};
  int prefix = 0;

  static std::optional<Network> parse(std::string_view text) {
    Network net;
    const auto slash = text.find('/');
    const std::string address(text.substr(0, slash));
    if (::inet_pton(AF_INET, address.c_str(), net.bytes.data()) == 1) {
      net.family = AF_INET;
    } else if (::inet_pton(AF_INET6, address.c_str(), net.bytes.data()) == 1) {
      net.family = AF_INET6;
    } else {
      return std::nullopt;
    }
    const int bits = net.family == AF_INET ? 32 : 128;
    net.prefix = bits;
    if (slash != std::string_view::npos) {
      const std::string prefix(text.substr(slash + 1));
      if (prefix.empty() || prefix.size() > 3 ||
          !std::all_of(prefix.begin(), prefix.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
      }
      net.prefix = std::stoi(prefix);
      if (net.prefix > bits) return std::nullopt;
    }
    return net;
  }

  bool contains(std::string_view value) const {
    char text[64];
    // inet_pton needs a terminated string, so the value is copied into a 64-byte buffer. Empty or
    // longer values, and text that is not an address of the network's own family, never match; an
    // IPv4 address never falls in an IPv6 network.
    if (value.empty() || value.size() >= sizeof text) return false;
    std::memcpy(text, value.data(), value.size());
    text[value.size()] = '\0';
    std::array<unsigned char, 16> address{};
    if (::inet_pton(family, text, address.data()) != 1) return false;
    const int whole = prefix / 8;
    if (std::memcmp(address.data(), bytes.data(), static_cast<std::size_t>(whole)) != 0) {
      return false;
    }
    const int rest = prefix % 8;
    if (rest == 0) return true;
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (address[whole] & mask) == (bytes[whole] & mask);
  }
};

// One alternative for one value: a glob, a regular expression or a network.
struct Alternative {
  // compile_item sets exactly one of the three members. The regex is shared because Regex cannot
  // be copied while Alternatives are.
  std::optional<Glob> glob;
  std::shared_ptr<const Regex> regex;
  std::optional<Network> network;

  // A cased glob reads the raw text and an uncased one reads the lowered text. Regex and network
  // alternatives always read the raw text. An absent field never matches.
  bool matches(const Event& event, Field field) const {
    if (glob) {
      const std::string* text = glob->cased() ? event.value(field) : event.lowered(field);
      return text && glob->matches(*text);
    }
    const std::string* text = event.value(field);
    if (!text) return false;
    if (regex) return regex->matches(*text);
    return network && network->contains(*text);
  }
};

// One field item of a selection: "Field|modifiers: value(s)".
struct FieldMatcher {
  Field field = Field::IMAGE;
  // VALUES compares the values; IS_NULL comes from a null value; EXISTS comes from the exists
  // modifier.
  enum class Kind { VALUES, IS_NULL, EXISTS } kind = Kind::VALUES;
  bool exists = true;  // for EXISTS
  bool all = false;
  std::vector<std::vector<Alternative>> values;  // each value: any of its alternatives

  bool matches(const Event& event) const {
    // An absent field and an empty one both count as null here, although EXISTS counts an empty
    // field as present.
    if (kind == Kind::IS_NULL) {
      const std::string* text = event.value(field);
      return !text || text->empty();
    }
    if (kind == Kind::EXISTS) return (event.value(field) != nullptr) == exists;
    auto one = [&](const std::vector<Alternative>& alternatives) {
      return std::any_of(alternatives.begin(), alternatives.end(),
                         [&](const Alternative& a) { return a.matches(event, field); });
    };
    // Without `all` one matching value is enough; with it every value must match. Within a value,
    // any one of its alternatives is enough.
    return all ? std::all_of(values.begin(), values.end(), one)
               : std::any_of(values.begin(), values.end(), one);
  }
};

// A selection: any of its maps, each the conjunction of its field items.
struct Selection {
  std::string name;
  std::vector<std::vector<FieldMatcher>> maps;

  // The maps are ORed together and the items within a map are ANDed.
  bool matches(const Event& event) const {
    return std::any_of(maps.begin(), maps.end(), [&](const std::vector<FieldMatcher>& items) {
      return std::all_of(items.begin(), items.end(),
                         [&](const FieldMatcher& item) { return item.matches(event); });
    });
  }
};

struct Node {
  // NOT has one child and AND and OR have two; SELECTION, ANY_OF and ALL_OF refer to
  // Detection::selections by index.
  enum class Op { SELECTION, NOT, AND, OR, ANY_OF, ALL_OF } op = Op::SELECTION;
  std::vector<std::size_t> selections;  // SELECTION: one; ANY_OF / ALL_OF: those named
  std::vector<Node> children;
};

// ---- base64 and windash ----------------------------------------------------------------------

std::string base64(std::string_view data) {
  // Standard alphabet with '=' padding. Example: "ab" is 0x61 0x62, which encodes to "YWI=".
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each full group of three bytes gives four characters; the loop leaves the last one or two
  // bytes for the padded tail below.
  for (; i + 2 < data.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(data[i]) << 16 |
                       static_cast<unsigned char>(data[i + 1]) << 8 |
                       static_cast<unsigned char>(data[i + 2]);
    out += ALPHABET[v >> 18 & 63];
    out += ALPHABET[v >> 12 & 63];
    out += ALPHABET[v >> 6 & 63];
    out += ALPHABET[v & 63];
  }
  if (i + 1 == data.size()) {
    const unsigned v = static_cast<unsigned char>(data[i]) << 16;
    out += ALPHABET[v >> 18 & 63];
    out += ALPHABET[v >> 12 & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    const unsigned v = static_cast<unsigned char>(data[i]) << 16 |
                       static_cast<unsigned char>(data[i + 1]) << 8;
    out += ALPHABET[v >> 18 & 63];
    out += ALPHABET[v >> 12 & 63];
    out += ALPHABET[v >> 6 & 63];
    out += '=';
  }
  return out;
}

// The three encodings of `value` at byte offsets 0, 1 and 2 inside a longer encoded text, each
// cut to the characters that do not depend on the bytes around it.
std::vector<std::string> base64_offsets(std::string_view value) {
  // START skips the characters that also depend on the padding bytes in front: none for offset 0,
  // two for offset 1, three for offset 2. END drops the tail that depends on the bytes after the
  // value: 3 characters when one byte is left over, 2 when two are left over.
  static constexpr std::size_t START[] = {0, 2, 3};
  static constexpr int END[] = {0, -3, -2};  // by (size + offset) % 3; 0: to the end
  std::vector<std::string> out;
  for (std::size_t offset = 0; offset < 3; ++offset) {
    std::string padded(offset, ' ');
    padded += value;
    std::string encoded = base64(padded);
    // Example: for "abc" at offset 1 the padded text is 4 bytes, 8 characters once encoded, and
    // (3+1)%3 is 1, so characters 2 to 4 are kept, 3 in all.
    const int end = END[(value.size() + offset) % 3];
    std::size_t stop = end == 0 ? encoded.size()
                                : encoded.size() - static_cast<std::size_t>(-end);
    // Very short values can leave nothing to keep. A single byte at offset 1 has stop 2, which is
    // equal to START, so that offset gives no form.
    if (stop <= START[offset]) continue;
    out.push_back(encoded.substr(START[offset], stop - START[offset]));
  }
  return out;
}

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Every spelling of a command-line switch: each "-" or "/" that starts a word (not after a word
// character, before one) also as the other dash characters Windows accepts.
std::vector<Pattern> windash(const Pattern& pattern) {
  // The two ASCII switch characters plus three multi-byte UTF-8 spellings; a variant may use any
  // of the five at each switch.
  static const std::array<std::string_view, 5> DASHES = {"-", "/", "\xe2\x80\x93", "\xe2\x80\x94",
                                                         "\xe2\x80\x95"};
  std::vector<std::size_t> spots;
  const std::string& t = pattern.text;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // A spot is a plain '-' or '/' that starts the value or follows a non-word character, and is
    // followed by a word character. In "--enc" only the second dash qualifies; in "a-b" neither
    // does.
    if ((t[i] == '-' || t[i] == '/') && !pattern.wild[i] && (i == 0 || !word_char(t[i - 1])) &&
        i + 1 < t.size() && word_char(t[i + 1])) {
      spots.push_back(i);
    }
  }
  // Each spot multiplies the variants by five, so four spots already give 625 globs per value.
  if (spots.size() > 4) throw Unsupported("windash on a value with more than 4 switches");
  std::vector<Pattern> out;
  std::size_t combinations = 1;
  for (std::size_t i = 0; i < spots.size(); ++i) combinations *= DASHES.size();
  // n is read in base five, one digit per spot. With two spots there are 25 variants; n=7 puts the
  // third spelling at the first spot and the second spelling at the second.
  for (std::size_t n = 0; n < combinations; ++n) {
    Pattern variant;
    std::size_t code = n, next = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (next < spots.size() && spots[next] == i) {
        for (char c : DASHES[code % DASHES.size()]) variant.append(c, false);
        code /= DASHES.size();
        ++next;
      } else {
        variant.append(t[i], pattern.wild[i]);
      }
    }
    out.push_back(std::move(variant));
  }
  return out;
}

// ---- compiling -------------------------------------------------------------------------------

std::string scalar_text(const YAML::Node& node) {
  // Lists, maps and aliases are refused instead of being turned into text.
  if (!node.IsScalar()) throw Unsupported("a value that is not a plain scalar");
  return node.Scalar();
}

// The key is split at each '|': "CommandLine|windash|contains" gives the field and then the
// modifiers, applied in this order below. An unknown field or modifier refuses the whole rule.
FieldMatcher compile_item(const std::string& key, const YAML::Node& value) {
  FieldMatcher item;
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto bar = key.find('|', start);
    parts.push_back(key.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  if (parts[0].empty()) throw Unsupported("a modifier without a field name (keyword search)");
  auto field = field_from_name(parts[0]);
  if (!field) throw Unsupported("field " + parts[0]);
  item.field = *field;

  enum class Position { WHOLE, CONTAINS, STARTS, ENDS } position = Position::WHOLE;
  bool re = false, cidr = false, dash = false, b64 = false, b64offset = false, cased = false;
  bool exists = false;
  std::uint32_t re_options = 0;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string& m = parts[i];
    if (m == "contains") position = Position::CONTAINS;
    else if (m == "startswith") position = Position::STARTS;
    else if (m == "endswith") position = Position::ENDS;
    else if (m == "all") item.all = true;
    else if (m == "re") re = true;
    else if (m == "i" && re) re_options |= PCRE2_CASELESS;
    else if (m == "m" && re) re_options |= PCRE2_MULTILINE;
    else if (m == "s" && re) re_options |= PCRE2_DOTALL;
    else if (m == "cidr") cidr = true;
    else if (m == "windash") dash = true;
    else if (m == "base64") b64 = true;
    else if (m == "base64offset") b64offset = true;
    else if (m == "cased") cased = true;
    else if (m == "exists") exists = true;
    else throw Unsupported("modifier " + m);
  }
  // re and cidr take their values as they stand, so they may not be combined with a position or
  // with an encoding; only all and cased pass this check.
  if ((re || cidr) && (position != Position::WHOLE || dash || b64 || b64offset)) {
    throw Unsupported("modifier re or cidr combined with another modifier");
  }

  std::vector<YAML::Node> values;
  if (value.IsSequence()) {
    for (const auto& v : value) values.push_back(v);
  } else {
    values.push_back(value);
  }
  // exists takes one case-insensitive true or false. The position and the other modifiers are not
  // used after this point.
  if (exists) {
    if (values.size() != 1) throw Unsupported("modifier exists with a list");
    const std::string text = lower(scalar_text(values[0]));
    if (text != "true" && text != "false") throw Unsupported("modifier exists without a boolean");
    item.kind = FieldMatcher::Kind::EXISTS;
    item.exists = text == "true";
    return item;
  }
  // "Field:" or "Field: null" tests that the field is absent or empty, and it allows no modifier.
  if (values.size() == 1 && values[0].IsNull()) {
    if (parts.size() > 1) throw Unsupported("modifier on a null value");
    item.kind = FieldMatcher::Kind::IS_NULL;
    return item;
  }
  // An empty list cannot match anything, so the rule is refused.
  if (values.empty()) throw Unsupported("an empty value list");

  for (const auto& node : values) {
    if (node.IsNull()) throw Unsupported("null inside a value list");
    const std::string raw = scalar_text(node);
    std::vector<Alternative> alternatives;
    if (re) {
      alternatives.push_back(Alternative{std::nullopt, std::make_shared<Regex>(raw, re_options),
                                         std::nullopt});
    } else if (cidr) {
      auto network = Network::parse(raw);
      if (!network) throw Unsupported("cidr value '" + raw.substr(0, 60) + "'");
      alternatives.push_back(Alternative{std::nullopt, nullptr, network});
    } else {
      std::vector<Pattern> patterns;
      bool pattern_cased = cased;
      // An encoded form cannot carry wildcards, and base64 is case-sensitive, so the encoded globs
      // are always cased whatever the cased modifier says.
      if (b64 || b64offset) {
        const Pattern plain = parse_pattern(raw);
        if (plain.has_wildcards()) throw Unsupported("base64 of a value with wildcards");
        // Encoded text is compared as it is: case matters in base64.
        pattern_cased = true;
        if (b64) {
          patterns.push_back(plain_pattern(base64(plain.text)));
        } else {
          for (auto& encoded : base64_offsets(plain.text)) {
            patterns.push_back(plain_pattern(encoded));
          }
        }
      } else if (dash) {
        // Each switch spelling becomes its own alternative of the same value.
        patterns = windash(parse_pattern(raw));
      } else {
        patterns.push_back(parse_pattern(raw));
      }
      // The position is applied by adding wild stars: contains puts one on both sides, endswith in
      // front, startswith behind. For example "|contains: foo" becomes the glob "*foo*", which
      // Glob turns into a CONTAINS match.
      for (auto& p : patterns) {
        Pattern full;
        auto star = [&] { full.append('*', true); };
        if (position == Position::CONTAINS || position == Position::ENDS) star();
        for (std::size_t i = 0; i < p.text.size(); ++i) full.append(p.text[i], p.wild[i]);
        if (position == Position::CONTAINS || position == Position::STARTS) star();
        alternatives.push_back(Alternative{Glob(std::move(full), pattern_cased), nullptr,
                                           std::nullopt});
      }
    }
    item.values.push_back(std::move(alternatives));
  }
  return item;
}

// Each key becomes one item and all of them must match; an empty map is refused.
std::vector<FieldMatcher> compile_map(const YAML::Node& map) {
  std::vector<FieldMatcher> items;
  for (const auto& entry : map) {
    items.push_back(compile_item(scalar_text(entry.first), entry.second));
  }
  if (items.empty()) throw Unsupported("an empty selection");
  return items;
}

// A map gives one alternative; a list of maps gives several, any of which may match. Keyword lists
// of plain strings are refused.
Selection compile_selection(const std::string& name, const YAML::Node& node) {
  Selection selection{name, {}};
  if (node.IsMap()) {
    selection.maps.push_back(compile_map(node));
  } else if (node.IsSequence()) {
    for (const auto& entry : node) {
      if (!entry.IsMap()) throw Unsupported("keyword list in selection " + name);
      selection.maps.push_back(compile_map(entry));
    }
    if (selection.maps.empty()) throw Unsupported("an empty selection " + name);
  } else {
    throw Unsupported("keyword selection " + name);
  }
  return selection;
}

// Names with '*' (any run) and '?' (one character), matched against selection names.
bool name_matches(std::string_view pattern, std::string_view name) {
  // Recursive: a star tries every split of the remaining name. For example "sel*" matches
  // "selection", and "s?l" matches "sel" but not "seal".
  if (pattern.empty()) return name.empty();
  if (pattern[0] == '*') {
    for (std::size_t i = 0; i <= name.size(); ++i) {
      if (name_matches(pattern.substr(1), name.substr(i))) return true;
    }
    return false;
  }
  if (name.empty()) return false;
  return (pattern[0] == '?' || pattern[0] == name[0]) &&
         name_matches(pattern.substr(1), name.substr(1));
}

class ConditionParser {
 public:
  ConditionParser(std::string_view text, const std::vector<Selection>& selections)
      : selections_(selections) {
    // Whitespace separates tokens and each parenthesis is a token of its own, so "1 of sel*and(x)"
    // gives 1, of, sel*and, (, x and ).
    std::size_t i = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i;
      } else if (c == '(' || c == ')') {
        tokens_.emplace_back(1, c);
        ++i;
      } else if (c == '|') {
        throw Unsupported("aggregation in the condition");
      } else {
        std::size_t end = i;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' &&
               text[end] != '\r' && text[end] != '(' && text[end] != ')' && text[end] != '|') {
          ++end;
        }
        tokens_.emplace_back(text.substr(i, end - i));
        i = end;
      }
    }
  }

  // Tokens left over after a full expression, as in "a b", refuse the condition.
  Node parse() {
    if (tokens_.empty()) throw Unsupported("an empty condition");
    Node node = parse_or();
    if (pos_ != tokens_.size()) throw Unsupported("condition token '" + tokens_[pos_] + "'");
    return node;
  }

 private:
  bool at(std::string_view word) const {
    return pos_ < tokens_.size() && lower(tokens_[pos_]) == word;
  }
  const std::string& take() {
    if (pos_ >= tokens_.size()) throw Unsupported("a condition that ends too early");
    return tokens_[pos_++];
  }

  // Precedence from lowest to highest is or, and, not, and chains group to the left: "a or b or c"
  // becomes OR(OR(a, b), c). Keywords are compared case-insensitively.
  Node parse_or() {
    Node left = parse_and();
    while (at("or")) {
      ++pos_;
      Node node{Node::Op::OR, {}, {}};
      node.children.push_back(std::move(left));
      node.children.push_back(parse_and());
      left = std::move(node);
    }
    return left;
  }
  Node parse_and() {
    Node left = parse_not();
    while (at("and")) {
      ++pos_;
      Node node{Node::Op::AND, {}, {}};
      node.children.push_back(std::move(left));
      node.children.push_back(parse_not());
      left = std::move(node);
    }
    return left;
  }
  Node parse_not() {
    if (at("not")) {
      ++pos_;
      Node node{Node::Op::NOT, {}, {}};
      node.children.push_back(parse_not());
      return node;
    }
    return parse_primary();
  }
  Node parse_primary() {
    // The depth counts nested primaries. Leave restores it on every return and on a throw, so a
    // refused branch does not leave the counter raised.
    if (++depth_ > 64) throw Unsupported("a condition nested too deeply");
    struct Leave {
      int& depth;
      ~Leave() { --depth; }
    } leave{depth_};
    const std::string token = take();
    if (token == "(") {
      Node inner = parse_or();
      if (take() != ")") throw Unsupported("unbalanced parentheses in the condition");
      return inner;
    }
    if (token == ")") throw Unsupported("unbalanced parentheses in the condition");
    const std::string word = lower(token);
    if (word == "near") throw Unsupported("near in the condition");
    // "1 of" and "any of" both become ANY_OF. "them" takes every selection whose name does not
    // start with '_'; any other target is a name pattern matched case-sensitively.
    if (word == "1" || word == "any" || word == "all") {
      if (!at("of")) throw Unsupported("count '" + token + "' in the condition");
      ++pos_;
      const std::string target = take();
      Node node{word == "all" ? Node::Op::ALL_OF : Node::Op::ANY_OF, {}, {}};
      for (std::size_t i = 0; i < selections_.size(); ++i) {
        const std::string& name = selections_[i].name;
        const bool chosen =
            lower(target) == "them" ? !name.starts_with("_") : name_matches(target, name);
        if (chosen) node.selections.push_back(i);
      }
      if (node.selections.empty()) throw Unsupported("no selection matches '" + target + "'");
      return node;
    }
    if (word == "and" || word == "or" || word == "of" || word == "them") {
      throw Unsupported("condition token '" + token + "'");
    }
    // Any other number would be a count, and counts are refused.
    if (word.find_first_not_of("0123456789") == std::string::npos) {
      throw Unsupported("count '" + token + "' in the condition");
    }
    // Selection names must match exactly, including case.
    for (std::size_t i = 0; i < selections_.size(); ++i) {
      if (selections_[i].name == token) return Node{Node::Op::SELECTION, {i}, {}};
    }
    throw Unsupported("unknown selection '" + token + "' in the condition");
  }

  const std::vector<Selection>& selections_;
  std::vector<std::string> tokens_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

// Node indices point into `selections`, which therefore must not change once the conditions are
// parsed.
struct Detection {
  std::vector<Selection> selections;
  std::vector<Node> conditions;  // any of them

  // AND and OR stop early once the result is known, so later selections are not evaluated.
  bool evaluate(const Node& node, const Event& event) const {
    switch (node.op) {
      case Node::Op::SELECTION:
        return selections[node.selections[0]].matches(event);
      case Node::Op::NOT:
        return !evaluate(node.children[0], event);
      case Node::Op::AND:
        return evaluate(node.children[0], event) && evaluate(node.children[1], event);
      case Node::Op::OR:
        return evaluate(node.children[0], event) || evaluate(node.children[1], event);
      case Node::Op::ANY_OF:
        return std::any_of(node.selections.begin(), node.selections.end(),
                           [&](std::size_t i) { return selections[i].matches(event); });
      case Node::Op::ALL_OF:
        return std::all_of(node.selections.begin(), node.selections.end(),
                           [&](std::size_t i) { return selections[i].matches(event); });
    }
    return false;
  }
};

std::string_view field_name(Field field) { return FIELD_NAMES[static_cast<std::size_t>(field)]; }

std::optional<Field> field_from_name(std::string_view name) {
  for (std::size_t i = 0; i < FIELD_NAMES.size(); ++i) {
    if (FIELD_NAMES[i] == name) return static_cast<Field>(i);
  }
  return std::nullopt;
}

// The lowered copy is made once here, so uncased globs never lower text while matching. Setting a
// field again replaces both copies.
void Event::set(Field field, std::string value) {
  const auto i = static_cast<std::size_t>(field);
  present_[i] = true;
  lowered_[i] = lower(value);
  values_[i] = std::move(value);
}

// Returns nullptr only for an absent field; a field set to "" gives an empty string.
const std::string* Event::value(Field field) const {
  const auto i = static_cast<std::size_t>(field);
  return present_[i] ? &values_[i] : nullptr;
}

const std::string* Event::lowered(Field field) const {
  const auto i = static_cast<std::size_t>(field);
  return present_[i] ? &lowered_[i] : nullptr;
}

// An event of another source, or a rule with no detection, never matches; otherwise one true
// condition is enough.
bool Rule::matches(const Event& event) const {
  if (event.source() != source || !detection) return false;
  return std::any_of(detection->conditions.begin(), detection->conditions.end(),
                     [&](const Node& node) { return detection->evaluate(node, event); });
}

// Lookup is case-sensitive after each '-' is turned into '_'. For example "defense-evasion"
// becomes "defense_evasion" and maps to TA0005. compile_rule lowers the tags before calling this.
std::optional<std::string_view> tactic_id(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> TACTICS[] = {
      {"reconnaissance", "TA0043"},       {"resource_development", "TA0042"},
      {"initial_access", "TA0001"},       {"execution", "TA0002"},
      {"persistence", "TA0003"},          {"privilege_escalation", "TA0004"},
      {"defense_evasion", "TA0005"},      {"credential_access", "TA0006"},
      {"discovery", "TA0007"},            {"lateral_movement", "TA0008"},
      {"collection", "TA0009"},           {"exfiltration", "TA0010"},
      {"command_and_control", "TA0011"},  {"impact", "TA0040"}};
  std::string key(name);
  std::replace(key.begin(), key.end(), '-', '_');
  for (const auto& [tactic, id] : TACTICS) {
    if (tactic == key) return id;
  }
  return std::nullopt;
}

namespace {

// A missing level counts as medium. Case is ignored, and any other word refuses the rule.
Level level_from(const YAML::Node& node) {
  if (!node) return Level::MEDIUM;
  const std::string text = lower(scalar_text(node));
  if (text == "informational") return Level::INFORMATIONAL;
  if (text == "low") return Level::LOW;
  if (text == "medium") return Level::MEDIUM;
  if (text == "high") return Level::HIGH;
  if (text == "critical") return Level::CRITICAL;
  throw Unsupported("level " + text);
}

// A missing or non-scalar node gives an empty string instead of an error.
std::string text_of(const YAML::Node& node) {
  return node && node.IsScalar() ? node.Scalar() : std::string();
}

// Correlation rules, rule collections and rules without a title are refused before any field is
// compiled; id and description may be empty.
Rule compile_rule(const YAML::Node& doc, const std::string& file) {
  if (!doc.IsMap()) throw Unsupported("a document that is not a map");
  if (doc["correlation"]) throw Unsupported("correlation rule");
  if (doc["action"]) throw Unsupported("rule collection (action)");
  Rule rule;
  rule.file = file;
  rule.title = text_of(doc["title"]);
  if (rule.title.empty()) throw Unsupported("a rule without a title");
  rule.id = text_of(doc["id"]);
  rule.description = text_of(doc["description"]);
  rule.level = level_from(doc["level"]);

  const YAML::Node logsource = doc["logsource"];
  if (!logsource || !logsource.IsMap()) throw Unsupported("a rule without a logsource");
  // An empty product is accepted along with linux; any service refuses the rule, because only the
  // category selects an event source.
  const std::string product = lower(text_of(logsource["product"]));
  if (!product.empty() && product != "linux") throw Unsupported("logsource product " + product);
  if (logsource["service"]) throw Unsupported("logsource service " + text_of(logsource["service"]));
  const std::string category = lower(text_of(logsource["category"]));
  if (category == "process_creation") rule.source = LogSource::PROCESS_CREATION;
  else if (category == "file_event") rule.source = LogSource::FILE_EVENT;
  else if (category == "network_connection") rule.source = LogSource::NETWORK_CONNECTION;
  else throw Unsupported("logsource category " + (category.empty() ? "(none)" : category));

  if (const YAML::Node tags = doc["tags"]; tags && tags.IsSequence()) {
    for (const auto& tag : tags) {
      if (!tag.IsScalar()) continue;
      const std::string text = lower(tag.Scalar());
      if (!text.starts_with("attack.")) continue;
      const std::string rest = text.substr(7);
      // "attack.t1059.001" gives rest "t1059.001", which starts with t and four digits, so the id
      // becomes "T1059.001". "attack.execution" becomes tactic TA0002. Tags that are neither are
      // ignored, and repeated ids are kept once.
      if (rest.size() >= 5 && rest[0] == 't' &&
          std::all_of(rest.begin() + 1, rest.begin() + 5, [](char c) { return c >= '0' && c <= '9'; })) {
        std::string id = "T" + rest.substr(1);
        for (char& c : id) c = c == 't' ? 'T' : c;
        if (std::find(rule.techniques.begin(), rule.techniques.end(), id) == rule.techniques.end()) {
          rule.techniques.push_back(id);
        }
      } else if (auto tactic = tactic_id(rest)) {
        if (std::find(rule.tactics.begin(), rule.tactics.end(), *tactic) == rule.tactics.end()) {
          rule.tactics.emplace_back(*tactic);
        }
      }
    }
  }

  const YAML::Node detection = doc["detection"];
  if (!detection || !detection.IsMap()) throw Unsupported("a rule without a detection");
  auto compiled = std::make_shared<Detection>();
  YAML::Node condition;
  // Every detection key other than condition and timeframe becomes a selection, numbered in YAML
  // order; these numbers are the indices the condition nodes store.
  for (const auto& entry : detection) {
    const std::string name = scalar_text(entry.first);
    if (name == "condition") {
      condition = entry.second;
    } else if (name == "timeframe") {
      continue;  // only aggregations use it, and they are refused in the condition
    } else {
      compiled->selections.push_back(compile_selection(name, entry.second));
    }
  }
  if (!condition) throw Unsupported("a detection without a condition");
  std::vector<std::string> conditions;
  // A list of conditions yields a rule that matches when any of them does.
  if (condition.IsSequence()) {
    for (const auto& c : condition) conditions.push_back(scalar_text(c));
  } else {
    conditions.push_back(scalar_text(condition));
  }
  if (conditions.empty()) throw Unsupported("an empty condition");
  for (const auto& text : conditions) {
    // Parsed only after every selection is compiled, because "1 of" patterns and selection names
    // are resolved against the full list.
    compiled->conditions.push_back(ConditionParser(text, compiled->selections).parse());
  }
  rule.detection = std::move(compiled);
  return rule;
}

// A first pass over the YAML's events, before any node is built: rules use no aliases (an alias
// of an alias of a list makes a few hundred bytes stand for millions of values, and a list that
// holds itself is never freed), and no rule file holds more than MAX_YAML_NODES values.
constexpr std::size_t MAX_YAML_NODES = 100000;

// Anchors may be declared but any use of one refuses the file. Null, scalar, sequence and map
// events each count as one value.
class YamlScreen : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { count(); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {
    throw Unsupported("YAML aliases");
  }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {
    count();
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    count();
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    count();
  }
  void OnMapEnd() override {}

 private:
  void count() {
    // The count covers every document in the file together.
    if (++nodes_ > MAX_YAML_NODES) throw Unsupported("more than 100000 YAML values");
  }
  std::size_t nodes_ = 0;
};

// Walks every document with the screen handler; its Unsupported leaves through HandleNextDocument
// and so stops the load before LoadAll builds any node.
void screen_yaml(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  YamlScreen screen;
  while (parser.HandleNextDocument(screen)) {
  }
}

}  // namespace

// A screening or YAML fault skips the whole file with one entry and adds no rule. After that each
// document is compiled on its own, so one refused rule leaves the others in the file loaded.
std::vector<Skipped> RuleSet::add(std::string_view yaml, const std::string& file) {
  std::vector<Skipped> skipped;
  std::vector<YAML::Node> documents;
  try {
    const std::string text(yaml);
    screen_yaml(text);
    documents = YAML::LoadAll(text);
  } catch (const Unsupported& e) {
    skipped.push_back({file, e.what()});
    return skipped;
  } catch (const std::exception& e) {
    skipped.push_back({file, std::string("YAML: ") + e.what()});
    return skipped;
  }
  for (const auto& doc : documents) {
    // Empty documents, such as one after a trailing "---", are passed over without an entry.
    if (!doc || doc.IsNull()) continue;
    try {
      rules_.push_back(compile_rule(doc, file));
    } catch (const Unsupported& e) {
      skipped.push_back({file, e.what()});
    } catch (const std::exception& e) {
      // yaml-cpp's conversion errors and the like: a fault of the rule, not of the loader.
      skipped.push_back({file, std::string("malformed rule: ") + e.what()});
    }
  }
  return skipped;
}

// True when at least one loaded rule takes events of `source`.
bool RuleSet::reads(LogSource source) const {
  return std::any_of(rules_.begin(), rules_.end(),
                     [source](const Rule& rule) { return rule.source == source; });
}

// Appends to `out` without clearing it, giving one pointer for each matching rule in load order.
void RuleSet::evaluate(const Event& event, std::vector<const Rule*>& out) const {
  for (const Rule& rule : rules_) {
    if (rule.matches(event)) out.push_back(&rule);
  }
}

}  // namespace endpoint::sigma
