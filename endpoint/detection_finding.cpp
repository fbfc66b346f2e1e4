#include "endpoint/detection_finding.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "common/json_text.h"
#include "platform/system_info.h"

namespace endpoint {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::int64_t CLASS_UID = 2004;
constexpr std::int64_t CATEGORY_UID = 2;
constexpr std::int64_t ACTIVITY_CREATE = 1;
constexpr std::int64_t STATUS_NEW = 1;
constexpr std::int64_t ALGORITHM_SHA256 = 3;
constexpr std::int64_t CONNECTION_OUTBOUND = 2;

// OCSF observable types.
constexpr std::int64_t OBS_HOSTNAME = 1;
constexpr std::int64_t OBS_IP = 2;
constexpr std::int64_t OBS_MAC = 3;
constexpr std::int64_t OBS_USER = 4;
constexpr std::int64_t OBS_FILE_NAME = 7;
constexpr std::int64_t OBS_HASH = 8;
constexpr std::int64_t OBS_PROCESS_NAME = 9;
constexpr std::int64_t OBS_PORT = 11;
constexpr std::int64_t OBS_CMD_LINE = 13;
constexpr std::int64_t OBS_PID = 15;
constexpr std::int64_t OBS_FILE_PATH = 45;

struct Named {
  std::string_view id;
  std::string_view name;
};

// The tactics of ATT&CK Enterprise, and the techniques the agent's alerts and its own rules name.
constexpr std::array ATTACK_NAMES{
    Named{"TA0001", "Initial Access"},
    Named{"TA0002", "Execution"},
    Named{"TA0003", "Persistence"},
    Named{"TA0004", "Privilege Escalation"},
    Named{"TA0005", "Defense Evasion"},
    Named{"TA0006", "Credential Access"},
    Named{"TA0007", "Discovery"},
    Named{"TA0008", "Lateral Movement"},
    Named{"TA0009", "Collection"},
    Named{"TA0010", "Exfiltration"},
    Named{"TA0011", "Command and Control"},
    Named{"TA0040", "Impact"},
    Named{"TA0042", "Resource Development"},
    Named{"TA0043", "Reconnaissance"},
    Named{"T1003", "OS Credential Dumping"},
    Named{"T1021", "Remote Services"},
    Named{"T1021.004", "SSH"},
    Named{"T1027", "Obfuscated Files or Information"},
    Named{"T1036", "Masquerading"},
    Named{"T1037", "Boot or Logon Initialization Scripts"},
    Named{"T1040", "Network Sniffing"},
    Named{"T1046", "Network Service Discovery"},
    Named{"T1053", "Scheduled Task/Job"},
    Named{"T1053.002", "At"},
    Named{"T1053.003", "Cron"},
    Named{"T1053.006", "Systemd Timers"},
    Named{"T1055", "Process Injection"},
    Named{"T1059", "Command and Scripting Interpreter"},
    Named{"T1059.004", "Unix Shell"},
    Named{"T1059.006", "Python"},
    Named{"T1070", "Indicator Removal"},
    Named{"T1070.002", "Clear Linux or Mac System Logs"},
    Named{"T1070.003", "Clear Command History"},
    Named{"T1070.004", "File Deletion"},
    Named{"T1070.006", "Timestomp"},
    Named{"T1071", "Application Layer Protocol"},
    Named{"T1078", "Valid Accounts"},
    Named{"T1098", "Account Manipulation"},
    Named{"T1098.004", "SSH Authorized Keys"},
    Named{"T1105", "Ingress Tool Transfer"},
    Named{"T1110", "Brute Force"},
    Named{"T1132", "Data Encoding"},
    Named{"T1140", "Deobfuscate/Decode Files or Information"},
    Named{"T1222", "File and Directory Permissions Modification"},
    Named{"T1222.002", "Linux and Mac File and Directory Permissions Modification"},
    Named{"T1486", "Data Encrypted for Impact"},
    Named{"T1485", "Data Destruction"},
    Named{"T1489", "Service Stop"},
    Named{"T1490", "Inhibit System Recovery"},
    Named{"T1496", "Resource Hijacking"},
    Named{"T1496.001", "Compute Hijacking"},
    Named{"T1543", "Create or Modify System Process"},
    Named{"T1543.001", "Launch Agent"},
    Named{"T1543.002", "Systemd Service"},
    Named{"T1543.004", "Launch Daemon"},
    Named{"T1546", "Event Triggered Execution"},
    Named{"T1546.004", "Unix Shell Configuration Modification"},
    Named{"T1547", "Boot or Logon Autostart Execution"},
    Named{"T1547.013", "XDG Autostart Entries"},
    Named{"T1548", "Abuse Elevation Control Mechanism"},
    Named{"T1548.003", "Sudo and Sudo Caching"},
    Named{"T1553", "Subvert Trust Controls"},
    Named{"T1553.001", "Gatekeeper Bypass"},
    Named{"T1562", "Impair Defenses"},
    Named{"T1562.001", "Disable or Modify Tools"},
    Named{"T1564", "Hide Artifacts"},
    Named{"T1564.001", "Hidden Files and Directories"},
    Named{"T1571", "Non-Standard Port"},
    Named{"T1574", "Hijack Execution Flow"},
    Named{"T1574.006", "Dynamic Linker Hijacking"},
    Named{"T1574.007", "Path Interception by PATH Environment Variable"},
    Named{"T1620", "Reflective Code Loading"},
    Named{"T1204", "User Execution"},
    Named{"T1204.002", "Malicious File"},
    Named{"T1566", "Phishing"},
    Named{"T1595", "Active Scanning"},
    Named{"T1018", "Remote System Discovery"},
    Named{"T1057", "Process Discovery"},
    Named{"T1082", "System Information Discovery"},
    Named{"T1090", "Proxy"},
    Named{"T1090.003", "Multi-hop Proxy"},
    Named{"T1095", "Non-Application Layer Protocol"},
    Named{"T1112", "Modify Registry"},
    Named{"T1123", "Audio Capture"},
    Named{"T1125", "Video Capture"},
    Named{"T1113", "Screen Capture"},
    Named{"T1056", "Input Capture"},
    Named{"T1562.004", "Disable or Modify System Firewall"},
    Named{"T1518", "Software Discovery"},
    Named{"T1518.001", "Security Software Discovery"},
};

std::string lower_trimmed(std::string_view text) {
  std::size_t start = 0, end = text.size();
  while (start < end && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  std::string out;
  for (char c : text.substr(start, end - start))
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

constexpr std::string_view severity_caption(std::int64_t id) {
  switch (id) {
    case 1: return "Informational";
    case 2: return "Low";
    case 3: return "Medium";
    case 4: return "High";
    case 5: return "Critical";
    default: return "Unknown";
  }
}

// The bytes a JSON string holds as they are: printable ASCII but the quote and the backslash.
constexpr bool is_plain_byte(unsigned char c) {
  return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

// Members of a JSON object made when compiled ("\"uid\": \"T1496\", \"name\": ..."), from this
// file's own texts, which need no escapes (one that would does not compile).
struct Fragment {
  std::array<char, 120> text{};
  std::size_t size = 0;

  constexpr Fragment& member(std::string_view name, std::string_view value) {
    start(name);
    append("\"");
    for (char c : value)
      if (!is_plain_byte(static_cast<unsigned char>(c))) throw std::logic_error("needs escapes");
    append(value);
    append("\"");
    return *this;
  }
  constexpr Fragment& member(std::string_view name, std::int64_t value) {
    start(name);
    if (value < 0) {
      append("-");
      value = -value;
    }
    char digits[20]{};
    std::size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0);
    while (n > 0) text.at(size++) = digits[--n];
    return *this;
  }
  constexpr Fragment& flag(std::string_view name, bool value) {
    start(name);
    append(value ? "true" : "false");
    return *this;
  }
  constexpr std::string_view view() const { return {text.data(), size}; }

 private:
  constexpr void start(std::string_view name) {
    if (size > 0) append(", ");
    append("\"");
    append(name);
    append("\": ");
  }
  constexpr void append(std::string_view part) {
    for (char c : part) text.at(size++) = c;
  }
};

// An ATT&CK id as a number: "T1496" is 1496000, "T1546.004" 1546004, "TA0040" 10000040 (above
// every technique); 0 for text of any other form. Each number has one text, so equal numbers are
// equal ids.
constexpr std::uint32_t attack_code(std::string_view id) {
  auto digits = [&](std::size_t at, std::size_t count) -> std::uint32_t {
    std::uint32_t value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (id[i] < '0' || id[i] > '9') return UINT32_MAX;
      value = value * 10 + static_cast<std::uint32_t>(id[i] - '0');
    }
    return value;
  };
  std::uint32_t code = UINT32_MAX;
  if (id.size() == 6 && id.starts_with("TA")) {
    if (std::uint32_t n = digits(2, 4); n != UINT32_MAX) code = 10000000 + n;
  } else if (id.size() == 5 && id[0] == 'T') {
    if (std::uint32_t n = digits(1, 4); n != UINT32_MAX) code = n * 1000;
  } else if (id.size() == 9 && id[0] == 'T' && id[5] == '.') {
    std::uint32_t n = digits(1, 4), sub = digits(6, 3);
    if (n != UINT32_MAX && sub != UINT32_MAX && sub != 0) code = n * 1000 + sub;
  }
  return code == UINT32_MAX || code == 0 ? 0 : code;
}

// An ATT&CK id with its name, and the two as the members of its tactic or technique object.
struct AttackEntry {
  std::uint32_t code;
  std::string_view name;
  Fragment members;
};

// The table by id, sorted when compiled, for a binary search.
constexpr auto ATTACKS_BY_CODE = [] {
  std::array<AttackEntry, ATTACK_NAMES.size()> entries{};
  for (std::size_t i = 0; i < ATTACK_NAMES.size(); ++i) {
    const Named& named = ATTACK_NAMES[i];
    if (attack_code(named.id) == 0) throw std::logic_error("not an ATT&CK id");
    entries[i] = {attack_code(named.id), named.name,
                  Fragment{}.member("uid", named.id).member("name", named.name)};
  }
  std::sort(entries.begin(), entries.end(),
            [](const AttackEntry& a, const AttackEntry& b) { return a.code < b.code; });
  return entries;
}();

const AttackEntry* find_attack(std::string_view id) {
  const std::uint32_t code = attack_code(id);
  if (code == 0) return nullptr;
  auto it = std::lower_bound(
      ATTACKS_BY_CODE.begin(), ATTACKS_BY_CODE.end(), code,
      [](const AttackEntry& entry, std::uint32_t key) { return entry.code < key; });
  return it != ATTACKS_BY_CODE.end() && it->code == code ? &*it : nullptr;
}

#define HOT [[gnu::always_inline]]
// A JSON text writer for one object tree, in the agent's one-line form (", " and ": ") and with
// the agent's JSON string writer's escapes. Member names are this file's own literals (plain
// ASCII, copied as they are, their lengths known when compiled); a name that comes from outside
// goes through `escaped_key`. What it writes gathers in a buffer of its own and goes to the output
// in a few large appends; `finish` writes the rest.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out), start_(out.size()) {}

  HOT void begin_object() { value_start(); put('{'); push(); }
  HOT void end_object() { put('}'); first_ = false; }
  HOT void begin_array() { value_start(); put('['); push(); }
  HOT void end_array() { put(']'); first_ = false; }

  template <std::size_t N>
  HOT Writer& key(const char (&name)[N]) {
    static_assert(N + 4 <= BUFFER_BYTES);
    room(N + 4);
    if (!first_) put_unchecked(", ", 2);
    first_ = false;
    put_unchecked("\"", 1);
    put_unchecked(name, N - 1);
    put_unchecked("\": ", 3);
    after_key_ = true;
    return *this;
  }
  Writer& escaped_key(std::string_view name) {
    separator();
    string_text(name);
    put(std::string_view(": "));
    after_key_ = true;
    return *this;
  }
  // Members already written as JSON text ("\"a\": 1, \"b\": 2"): the next ones of this object.
  template <std::size_t N>
  HOT void members(const char (&text)[N]) {
    static_assert(N + 2 <= BUFFER_BYTES);
    room(N + 2);
    if (!first_) put_unchecked(", ", 2);
    first_ = false;
    put_unchecked(text, N - 1);
  }
  HOT void members(std::string_view text) {
    separator();
    put(text);
  }
  HOT void string(std::string_view text) {
    value_start();
    string_text(text);
  }
  void integer(std::int64_t value) {
    value_start();
    integer_text(value);
  }
  // An integer as a JSON string ("4000").
  void quoted_integer(std::int64_t value) {
    value_start();
    put('"');
    integer_text(value);
    put('"');
  }
  void boolean(bool value) {
    value_start();
    put(std::string_view(value ? "true" : "false"));
  }
  // Any JSON value; the common scalars straight into the buffer, the rest by the agent's writer.
  void json(const Json& value) {
    value_start();
    switch (value.type()) {
      case Json::value_t::boolean:
        put(std::string_view(value.get<bool>() ? "true" : "false"));
        return;
      case Json::value_t::number_integer:
        integer_text(value.get<std::int64_t>());
        return;
      case Json::value_t::string:
        string_text(value.get_ref<const std::string&>());
        return;
      default:
        flush();
        common::append_json_text(out_, value);
    }
  }
  // A value already written as JSON text ("1765849800123").
  void raw(std::string_view text) {
    value_start();
    put(text);
  }

  // Where a value was written, to be written again by `copy`: its bytes from the start of this
  // writer's text (small, so that a set of them is cheap to clear). A value too far into the
  // text for it is not kept, and is written again from its source instead.
  struct Span {
    std::uint32_t from = 0, to = 0;
    bool written() const { return to > from; }
  };
  HOT Span string_span(std::string_view text) {
    value_start();
    const std::size_t from = position();
    string_text(text);
    return span(from, position());
  }
  Span integer_span(std::int64_t value) {
    value_start();
    const std::size_t from = position();
    integer_text(value);
    return span(from, position());
  }
  HOT void copy(Span span) {
    value_start();
    copy_text(span);
  }
  // An integer's span as a JSON string ("4000").
  void copy_quoted(Span span) {
    value_start();
    put('"');
    copy_text(span);
    put('"');
  }

  // key: value shorthands.
  template <std::size_t N>
  void member(const char (&name)[N], std::string_view text) { key(name).string(text); }
  template <std::size_t N>
  void member(const char (&name)[N], const char* text) { key(name).string(text); }
  template <std::size_t N>
  void member(const char (&name)[N], std::int64_t value) { key(name).integer(value); }
  template <std::size_t N>
  void member(const char (&name)[N], int value) { key(name).integer(value); }
  template <std::size_t N>
  void member(const char (&name)[N], bool value) { key(name).boolean(value); }

  void finish() { flush(); }

 private:
  static constexpr std::size_t BUFFER_BYTES = 4096;

  // Where the next byte goes, counted from the start of this writer's text.
  std::size_t position() const { return out_.size() - start_ + used_; }
  static Span span(std::size_t from, std::size_t to) {
    if (to > UINT32_MAX) return {};
    return {static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to)};
  }
  void copy_text(Span span) {
    const std::size_t n = span.to - span.from;
    const std::size_t from = start_ + span.from;
    if (from >= out_.size() && n <= buffer_.size() - used_) {
      // Still in the buffer, as it mostly is.
      put_unchecked(buffer_.data() + (from - out_.size()), n);
      return;
    }
    flush();
    out_.append(out_, from, n);
  }

  HOT void push() { first_ = true; }
  HOT void separator() {
    if (!first_) put(std::string_view(", "));
    first_ = false;
  }
  HOT void value_start() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    separator();
  }

  // Text with nothing to escape is copied as it is; the rest goes through the agent's writer.
  HOT void string_text(std::string_view text) {
    if (!is_plain(text)) {
      flush();
      common::append_json_string(out_, text);
      return;
    }
    const std::size_t n = text.size() + 2;
    if (n > buffer_.size() - used_) {
      flush();
      if (n > buffer_.size()) {
        out_ += '"';
        out_.append(text);
        out_ += '"';
        return;
      }
    }
    char* at = buffer_.data() + used_;
    at[0] = '"';
    std::memcpy(at + 1, text.data(), text.size());
    at[n - 1] = '"';
    used_ += n;
  }
  void integer_text(std::int64_t value) {
    room(24);
    auto [end, ec] = std::to_chars(buffer_.data() + used_, buffer_.data() + buffer_.size(), value);
    (void)ec;
    used_ = static_cast<std::size_t>(end - buffer_.data());
  }
  // Makes room for `n` bytes (at most the buffer's size).
  HOT void room(std::size_t n) {
    if (buffer_.size() - used_ < n) flush();
  }
  HOT void put_unchecked(const char* text, std::size_t n) {
    std::memcpy(buffer_.data() + used_, text, n);
    used_ += n;
  }
  HOT void put(char c) {
    room(1);
    buffer_[used_++] = c;
  }
  HOT void put(std::string_view text) {
    if (text.size() > buffer_.size() - used_) {
      flush();
      if (text.size() > buffer_.size()) {
        out_.append(text);
        return;
      }
    }
    put_unchecked(text.data(), text.size());
  }
  // Out of line: the writes above stay a check and a copy each.
  [[gnu::noinline]] void flush() {
    out_.append(buffer_.data(), used_);
    used_ = 0;
  }

  static constexpr std::array<bool, 256> PLAIN = [] {
    std::array<bool, 256> plain{};
    for (int c = 0; c < 256; ++c) plain[c] = is_plain_byte(static_cast<unsigned char>(c));
    return plain;
  }();

  // Whether every byte of `text` is PLAIN, eight bytes at a time (the last eight overlapping the
  // word before them): a word passes when none of its bytes is below 0x20, above 0x7E, a quote
  // or a backslash.
  static bool is_plain(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    if (n < 8) {
      for (std::size_t i = 0; i < n; ++i)
        if (!PLAIN[static_cast<unsigned char>(p[i])]) return false;
      return true;
    }
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (!is_plain_word(p + i)) return false;
    return is_plain_word(p + n - 8);
  }
  static bool is_plain_word(const char* p) {
    constexpr std::uint64_t ONES = 0x0101010101010101u;
    constexpr std::uint64_t HIGH = 0x8080808080808080u;
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    const std::uint64_t quote = x ^ (ONES * '"');
    const std::uint64_t backslash = x ^ (ONES * '\\');
    const std::uint64_t special = ((x - ONES * 0x20) & ~x) |          // a byte below 0x20
                                  ((x + ONES * (0x7F - 0x7E)) | x) |  // a byte above 0x7E
                                  ((quote - ONES) & ~quote) |         // a quote
                                  ((backslash - ONES) & ~backslash);  // a backslash
    return (special & HIGH) == 0;
  }

  std::string& out_;
  const std::size_t start_;
  std::array<char, BUFFER_BYTES> buffer_;
  std::size_t used_ = 0;
  bool first_ = true;
  bool after_key_ = false;
};

// The values an alert's details give for the finding's objects, as views of the details' own
// text; each taken detail (by its position in the details) is not repeated under "unmapped".
struct Facts {
  std::optional<std::int64_t> pid, ppid, port, local_port;
  std::string_view process_name, exe, cmdline, user, parent_image, parent_cmdline, cwd;
  std::string_view file_path, hash, hash_algo;
  std::string_view remote_ip, local_ip;
  // One detail at most per field above.
  std::array<std::uint32_t, 16> taken{};
  std::size_t taken_count = 0;

  void take(std::uint32_t position) {
    if (taken_count < taken.size()) taken[taken_count++] = position;
  }
  bool is_taken(std::uint32_t position) const {
    for (std::size_t i = 0; i < taken_count; ++i)
      if (taken[i] == position) return true;
    return false;
  }
};

std::optional<std::int64_t> integer_of(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v);
    return std::nullopt;
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return out;
  }
  return std::nullopt;
}

// Where a detail goes in the facts: the keys of one field in the order they are preferred in.
enum class Slot {
  PID, PPID, NAME, EXE, CMDLINE, USER, PARENT_IMAGE, PARENT_CMDLINE, CWD, PATH, HASH, HASH_ALGO,
  REMOTE_IP, REMOTE_PORT, LOCAL_IP, LOCAL_PORT, COUNT
};

struct DetailKey {
  std::string_view key;
  Slot slot;
  int rank;  // 0 is the most preferred key of its field
};

constexpr std::array DETAIL_KEYS{
    DetailKey{"pid", Slot::PID, 0},
    DetailKey{"process_id", Slot::PID, 1},
    DetailKey{"ppid", Slot::PPID, 0},
    DetailKey{"parent_pid", Slot::PPID, 1},
    DetailKey{"name", Slot::NAME, 0},
    DetailKey{"process", Slot::NAME, 1},
    DetailKey{"process_name", Slot::NAME, 2},
    DetailKey{"exe", Slot::EXE, 0},
    DetailKey{"image", Slot::EXE, 1},
    DetailKey{"cmdline", Slot::CMDLINE, 0},
    DetailKey{"command_line", Slot::CMDLINE, 1},
    DetailKey{"username", Slot::USER, 0},
    DetailKey{"user", Slot::USER, 1},
    DetailKey{"parent_image", Slot::PARENT_IMAGE, 0},
    DetailKey{"parent_exe", Slot::PARENT_IMAGE, 1},
    DetailKey{"parent_command_line", Slot::PARENT_CMDLINE, 0},
    DetailKey{"parent_cmdline", Slot::PARENT_CMDLINE, 1},
    DetailKey{"cwd", Slot::CWD, 0},
    DetailKey{"current_directory", Slot::CWD, 1},
    DetailKey{"path", Slot::PATH, 0},
    DetailKey{"file", Slot::PATH, 1},
    DetailKey{"canary", Slot::PATH, 2},
    DetailKey{"target_filename", Slot::PATH, 3},
    DetailKey{"target", Slot::PATH, 4},
    DetailKey{"sha256", Slot::HASH, 0},
    DetailKey{"hash", Slot::HASH, 1},
    DetailKey{"hash_algo", Slot::HASH_ALGO, 0},
    DetailKey{"remote_ip", Slot::REMOTE_IP, 0},
    DetailKey{"remote_addr", Slot::REMOTE_IP, 1},
    DetailKey{"dest_ip", Slot::REMOTE_IP, 2},
    DetailKey{"destination_ip", Slot::REMOTE_IP, 3},
    DetailKey{"remote_port", Slot::REMOTE_PORT, 0},
    DetailKey{"dest_port", Slot::REMOTE_PORT, 1},
    DetailKey{"destination_port", Slot::REMOTE_PORT, 2},
    DetailKey{"local_ip", Slot::LOCAL_IP, 0},
    DetailKey{"local_addr", Slot::LOCAL_IP, 1},
    DetailKey{"local_port", Slot::LOCAL_PORT, 0},
};

// The keys above in a hash table of their length and end letters (open addressing; a slot holds
// an index into DETAIL_KEYS, or -1): a detail costs a probe or two and seldom a comparison.
constexpr std::size_t KEY_SLOTS = 128;

constexpr std::size_t key_hash(std::string_view name) {
  return (name.size() * 31 + static_cast<unsigned char>(name.front()) * 7 +
          static_cast<unsigned char>(name.back())) % KEY_SLOTS;
}

const DetailKey* detail_key(std::string_view name) {
  static constexpr auto slots = [] {
    std::array<int, KEY_SLOTS> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < DETAIL_KEYS.size(); ++i) {
      std::size_t h = key_hash(DETAIL_KEYS[i].key);
      while (table[h] >= 0) h = (h + 1) % KEY_SLOTS;
      table[h] = static_cast<int>(i);
    }
    return table;
  }();
  static_assert(DETAIL_KEYS.size() < KEY_SLOTS / 2);
  if (name.empty()) return nullptr;
  for (std::size_t h = key_hash(name); slots[h] >= 0; h = (h + 1) % KEY_SLOTS) {
    const DetailKey& k = DETAIL_KEYS[static_cast<std::size_t>(slots[h])];
    if (k.key == name) return &k;
  }
  return nullptr;
}

bool is_integer_slot(Slot slot) {
  return slot == Slot::PID || slot == Slot::PPID || slot == Slot::REMOTE_PORT ||
         slot == Slot::LOCAL_PORT;
}

bool is_file_type(std::string_view type) { return type == "file_integrity"; }

// The facts of the details, in one pass over them: each field takes the most preferred of its
// keys that holds a usable value (non-empty text; an integer, or text of one, for the numbers).
Facts read_facts(const FindingFacts& in) {
  Facts facts;
  const Json& d = in.detail_object();
  if (!d.is_object() || d.empty()) return facts;
  struct Chosen {
    const Json* value = nullptr;
    int rank = INT_MAX;
    std::uint32_t position = 0;
  };
  std::array<Chosen, static_cast<std::size_t>(Slot::COUNT)> chosen{};
  std::uint32_t position = 0;
  // The members as they are stored, in order.
  for (const auto& [key, value] : d.get_ref<const Json::object_t&>()) {
    const std::uint32_t at = position++;
    const DetailKey* k = detail_key(key);
    if (k == nullptr) continue;
    Chosen& c = chosen[static_cast<std::size_t>(k->slot)];
    if (k->rank >= c.rank) continue;
    const bool usable = is_integer_slot(k->slot)
                            ? integer_of(value).has_value()
                            : value.is_string() && !value.get_ref<const std::string&>().empty();
    if (usable) c = {&value, k->rank, at};
  }
  auto number = [&](Slot slot, std::optional<std::int64_t>& field) {
    const Chosen& c = chosen[static_cast<std::size_t>(slot)];
    if (c.value == nullptr) return;
    field = integer_of(*c.value);
    facts.take(c.position);
  };
  auto text = [&](Slot slot, std::string_view& field) {
    const Chosen& c = chosen[static_cast<std::size_t>(slot)];
    if (c.value == nullptr) return;
    field = c.value->get_ref<const std::string&>();
    facts.take(c.position);
  };
  number(Slot::PID, facts.pid);
  number(Slot::PPID, facts.ppid);
  text(Slot::NAME, facts.process_name);
  text(Slot::EXE, facts.exe);
  text(Slot::CMDLINE, facts.cmdline);
  text(Slot::USER, facts.user);
  text(Slot::PARENT_IMAGE, facts.parent_image);
  text(Slot::PARENT_CMDLINE, facts.parent_cmdline);
  text(Slot::CWD, facts.cwd);
  text(Slot::PATH, facts.file_path);
  // A process alert's "path" is its program.
  if (!is_file_type(in.type) && facts.exe.empty() && facts.pid && !facts.file_path.empty()) {
    facts.exe = std::exchange(facts.file_path, {});
  }
  text(Slot::HASH, facts.hash);
  text(Slot::HASH_ALGO, facts.hash_algo);
  text(Slot::REMOTE_IP, facts.remote_ip);
  number(Slot::REMOTE_PORT, facts.port);
  text(Slot::LOCAL_IP, facts.local_ip);
  number(Slot::LOCAL_PORT, facts.local_port);
  return facts;
}

std::string_view base_name(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "192.0.2.7:4444" or "[2001:db8::1]:443" split into address and port.
std::pair<std::string_view, std::optional<std::int64_t>> split_endpoint(std::string_view text) {
  std::string_view host = text;
  std::optional<std::int64_t> port;
  std::size_t colon = std::string_view::npos;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close != std::string_view::npos) {
      host = text.substr(1, close - 1);
      if (close + 1 < text.size() && text[close + 1] == ':') colon = close + 1;
    }
  } else if (text.find(':') == text.rfind(':')) {
    colon = text.find(':');
    if (colon != std::string_view::npos) host = text.substr(0, colon);
  }
  if (colon != std::string_view::npos) {
    std::int64_t value = 0;
    auto digits = text.substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc() && end == digits.data() + digits.size() && value >= 0 && value <= 65535)
      port = value;
  }
  return {host, port};
}

// Where the evidence's values were written, for the observables that repeat them; a span not
// written is a value the evidence does not hold.
struct Written {
  Writer::Span pid, process_name, exe, cmdline, user, file_path, file_name, hash, remote_ip,
      remote_port;
};

// Opens the "file" object of a regular file at `path`; the caller adds to it and closes it.
void begin_file(Writer& w, std::string_view path, Writer::Span* name = nullptr,
                Writer::Span* where = nullptr) {
  w.key("file").begin_object();
  const Writer::Span name_text = w.key("name").string_span(base_name(path));
  const Writer::Span path_text = w.key("path").string_span(path);
  if (name) *name = name_text;
  if (where) *where = path_text;
  w.members(R"("type_id": 1, "type": "Regular File")");
}

void write_process(Writer& w, const Facts& f, Written& written) {
  w.key("process").begin_object();
  written.pid = w.key("pid").integer_span(*f.pid);
  if (!f.process_name.empty()) {
    written.process_name = w.key("name").string_span(f.process_name);
  } else if (std::string_view name = base_name(f.exe); !name.empty()) {
    w.member("name", name);
  }
  if (!f.cmdline.empty()) written.cmdline = w.key("cmd_line").string_span(f.cmdline);
  if (!f.cwd.empty()) w.member("working_directory", f.cwd);
  if (!f.exe.empty()) {
    begin_file(w, f.exe, nullptr, &written.exe);
    w.end_object();
  }
  if (!f.user.empty()) {
    w.key("user").begin_object();
    written.user = w.key("name").string_span(f.user);
    w.end_object();
  }
  if (f.ppid) {
    w.key("parent_process").begin_object();
    w.member("pid", *f.ppid);
    if (!f.parent_image.empty()) {
      w.member("name", base_name(f.parent_image));
      begin_file(w, f.parent_image);
      w.end_object();
    }
    if (!f.parent_cmdline.empty()) w.member("cmd_line", f.parent_cmdline);
    w.end_object();
  } else if (!f.parent_image.empty()) {
    // Without the parent's pid the parent is no process object of its own: its path is the
    // first step of the lineage.
    w.key("lineage").begin_array();
    w.string(f.parent_image);
    w.end_array();
  }
  w.end_object();
}

void write_file(Writer& w, const Facts& f, Written& written) {
  begin_file(w, f.file_path, &written.file_name, &written.file_path);
  if (!f.hash.empty()) {
    std::string algo = lower_trimmed(f.hash_algo);
    const bool sha256 = algo.empty() || algo == "sha256" || algo == "sha-256";
    w.key("hashes").begin_array();
    w.begin_object();
    if (sha256) {
      w.members(R"("algorithm_id": 3, "algorithm": "SHA-256")");
    } else {
      w.member("algorithm_id", 99);
      w.member("algorithm", f.hash_algo);
    }
    written.hash = w.key("value").string_span(f.hash);
    w.end_object();
    w.end_array();
  }
  w.end_object();
}

void write_destination(Writer& w, std::string_view ip, std::optional<std::int64_t> port,
                       Written& written) {
  w.key("dst_endpoint").begin_object();
  if (!ip.empty()) written.remote_ip = w.key("ip").string_span(ip);
  if (port) written.remote_port = w.key("port").integer_span(*port);
  w.end_object();
}

constexpr Fragment ATTACK_VERSION_MEMBER = Fragment{}.member("version", ATTACK_VERSION);

// The tactic and technique objects of one attack entry.
template <std::size_t N>
HOT inline void write_named(Writer& w, const char (&key)[N], std::string_view id) {
  w.key(key).begin_object();
  if (const AttackEntry* known = find_attack(id)) {
    w.members(known->members.view());
  } else {
    w.member("uid", id);
  }
  w.end_object();
}

void write_attacks(Writer& w, const ocsf::SecurityEvent& event) {
  const auto& tactics = event.mitre_tactics;
  const auto& techniques = event.mitre_techniques;
  if (tactics.empty() && techniques.empty()) return;
  w.key("attacks").begin_array();
  if (techniques.empty()) {
    for (const auto& tactic : tactics) {
      w.begin_object();
      write_named(w, "tactic", tactic);
      w.members(ATTACK_VERSION_MEMBER.view());
      w.end_object();
    }
  }
  for (std::size_t i = 0; i < techniques.size(); ++i) {
    const std::string& id = techniques[i];
    w.begin_object();
    // Paired by position; a shorter tactic list lends its last tactic to the rest.
    if (!tactics.empty()) write_named(w, "tactic", tactics[std::min(i, tactics.size() - 1)]);
    const auto dot = id.find('.');
    if (dot == std::string::npos) {
      write_named(w, "technique", id);
    } else {
      write_named(w, "technique", std::string_view(id).substr(0, dot));
      write_named(w, "sub_technique", id);
    }
    w.members(ATTACK_VERSION_MEMBER.view());
    w.end_object();
  }
  w.end_array();
}

std::int64_t epoch_ms(double seconds) {
  if (!std::isfinite(seconds)) return 0;
  return static_cast<std::int64_t>(std::llround(seconds * 1000.0));
}

// The analytic: Sigma rules by their id, the built-in monitors as behavioural or rule analytics.
void write_analytic(Writer& w, const ocsf::SecurityEvent& event, const FindingFacts& facts) {
  const std::string& source = event.source;
  w.key("analytic").begin_object();
  if (source == "sigma") {
    std::string_view title = event.type_name;
    if (title.starts_with("Sigma: ")) title.remove_prefix(7);
    w.member("name", title);
    const Json& details = facts.detail_object();
    if (auto it = details.find("rule_id"); it != details.end() && it->is_string())
      w.member("uid", it->get_ref<const std::string&>());
    w.members(R"("type_id": 1, "type": "Rule")");
  } else {
    w.member("name", source.empty() ? std::string_view("network_scanner") : source);
    const bool behavioural = source.find("ransomware") != std::string::npos;
    w.members(behavioural ? R"("type_id": 2, "type": "Behavioral")"
                          : R"("type_id": 1, "type": "Rule")");
  }
  w.end_object();
}

std::int64_t observable_type_for(std::string_view name) {
  if (name == "mac") return OBS_MAC;
  if (name.find("ip") != std::string_view::npos || name == "dest") {
    return OBS_IP;
  }
  if (name.find("host") != std::string_view::npos || name.find("domain") != std::string_view::npos)
    return OBS_HOSTNAME;
  if (name.find("hash") != std::string_view::npos) return OBS_HASH;
  return 99;
}

// The name and type of an observable, as JSON text.
constexpr Fragment observable(std::string_view name, std::int64_t type_id) {
  return Fragment{}.member("name", name).member("type_id", type_id);
}

constexpr Fragment OBSERVED_PID = observable("process.pid", OBS_PID);
constexpr Fragment OBSERVED_PROCESS_NAME = observable("process.name", OBS_PROCESS_NAME);
constexpr Fragment OBSERVED_EXE = observable("process.file.path", OBS_FILE_PATH);
constexpr Fragment OBSERVED_CMD_LINE = observable("process.cmd_line", OBS_CMD_LINE);
constexpr Fragment OBSERVED_USER = observable("process.user.name", OBS_USER);
constexpr Fragment OBSERVED_FILE_PATH = observable("file.path", OBS_FILE_PATH);
constexpr Fragment OBSERVED_FILE_NAME = observable("file.name", OBS_FILE_NAME);
constexpr Fragment OBSERVED_HASH = observable("file.hashes.value", OBS_HASH);
constexpr Fragment OBSERVED_REMOTE_IP = observable("dst_endpoint.ip", OBS_IP);
constexpr Fragment OBSERVED_REMOTE_PORT = observable("dst_endpoint.port", OBS_PORT);

// The "observables" array, opened with its first entry.
class ObservableList {
 public:
  explicit ObservableList(Writer& w) : w_(w) {}
  // One of the values of the finding's objects: `head` is its name and type (`observable`);
  // where the evidence holds the value already, it is copied from there.
  // A number's value is a JSON string ("4000").
  template <class Value>
  HOT void add(const Fragment& head, Writer::Span written, Value value) {
    open();
    w_.members(head.view());
    w_.key("value");
    if constexpr (std::is_integral_v<Value>) {
      written.written() ? w_.copy_quoted(written) : w_.quoted_integer(value);
    } else {
      written.written() ? w_.copy(written) : w_.string(value);
    }
    w_.end_object();
  }
  // One that came with the finding.
  void add(std::string_view name, std::int64_t type_id, std::string_view value) {
    open();
    w_.member("name", name);
    w_.member("type_id", type_id);
    if (type_id == 99) w_.members(R"("type": "Other")");
    w_.member("value", value);
    w_.end_object();
  }
  void close() {
    if (opened_) w_.end_array();
  }

 private:
  HOT void open() {
    if (!opened_) {
      w_.key("observables").begin_array();
      opened_ = true;
    }
    w_.begin_object();
  }

  Writer& w_;
  bool opened_ = false;
};

std::string members_text(std::initializer_list<std::pair<std::string_view, std::string_view>> texts) {
  std::string out;
  for (const auto& [name, text] : texts) {
    if (!out.empty()) out += ", ";
    out += '"';
    out += name;
    out += "\": ";
    common::append_json_string(out, text);
  }
  return out;
}

// The severity with its caption and the status, for each severity the agent knows.
constexpr std::string_view STATUS = R"("status_id": 1, "status": "New", "is_alert": true)";
constexpr auto SEVERITY_AND_STATUS = [] {
  std::array<Fragment, 6> out{};
  for (std::size_t id = 0; id < out.size(); ++id) {
    out[id].member("severity_id", static_cast<std::int64_t>(id))
        .member("severity", severity_caption(static_cast<std::int64_t>(id)))
        .member("status_id", STATUS_NEW)
        .member("status", "New")
        .flag("is_alert", true);
  }
  return out;
}();

// The classification, the same on every line.
constexpr std::string_view CLASSIFICATION =
    R"("class_uid": 2004, "class_name": "Detection Finding", "category_uid": 2, )"
    R"("category_name": "Findings", "activity_id": 1, "activity_name": "Create", )"
    R"("type_uid": 200401, "type_name": "Detection Finding: Create")";
static_assert(CLASS_UID == 2004 && CATEGORY_UID == 2 && ACTIVITY_CREATE == 1 && STATUS_NEW == 1);
// The literals of the file's hash and the connection's direction below.
static_assert(ALGORITHM_SHA256 == 3 && CONNECTION_OUTBOUND == 2);

}  // namespace

std::optional<EventLogFormat> parse_event_log_format(std::string_view text) {
  const std::string value = lower_trimmed(text);
  if (value == "agent") return EventLogFormat::AGENT;
  if (value == "ocsf") return EventLogFormat::OCSF;
  if (value == "ocsf+raw") return EventLogFormat::OCSF_RAW;
  return std::nullopt;
}

std::string_view to_string(EventLogFormat format) {
  switch (format) {
    case EventLogFormat::OCSF: return "ocsf";
    case EventLogFormat::OCSF_RAW: return "ocsf+raw";
    case EventLogFormat::AGENT: break;
  }
  return "agent";
}

FindingContext local_finding_context(std::string device_id, std::string product_version) {
  FindingContext context;
  context.hostname = platform::host_name();
  context.device_id = std::move(device_id);
  context.product_version = std::move(product_version);
  const std::string os = platform::os_name();
  if (os == "Darwin") {
    context.os_name = "macOS";
    context.os_type_id = 300;
  } else if (os == "Linux") {
    context.os_name = "Linux";
    context.os_type_id = 200;
  } else if (os.starts_with("Windows")) {
    context.os_name = "Windows";
    context.os_type_id = 100;
  } else {
    context.os_name = os.empty() ? "Unknown" : os;
    context.os_type_id = 0;
  }
  return context;
}

std::string_view attack_name(std::string_view id) {
  const AttackEntry* entry = find_attack(id);
  return entry != nullptr ? entry->name : std::string_view();
}


DetectionFindingWriter::DetectionFindingWriter(FindingContext context)
    : context_(std::move(context)) {
  metadata_head_ = members_text({{"version", OCSF_SCHEMA_VERSION}});
  metadata_head_ += R"(, "product": {)";
  metadata_head_ += members_text({{"name", "HalvexCybersecurity"},
                                  {"vendor_name", "Halvex Cybersecurity"},
                                  {"version", context_.product_version}});
  metadata_head_ += '}';
  device_head_ = members_text({{"hostname", context_.hostname}});
  device_own_head_ = device_head_;
  if (!context_.device_id.empty()) {
    device_own_head_ += ", ";
    device_own_head_ += members_text({{"uid", context_.device_id}});
  }
  device_tail_ = R"("type_id": 0, "type": "Unknown", "os": {)";
  device_tail_ += members_text({{"name", context_.os_name}});
  device_tail_ += R"(, "type_id": )";
  common::append_json_integer(device_tail_, context_.os_type_id);
  device_tail_ += '}';
}

void DetectionFindingWriter::append(std::string& out, const ocsf::SecurityEvent& event,
                                    const FindingFacts& facts, bool with_raw) const {
  const Facts f = read_facts(facts);
  const std::int64_t severity = ocsf::value_of(event.severity_id);
  const std::int64_t time = epoch_ms(event.time);
  std::string derived_uid;
  const std::string_view given_uid = facts.id();
  if (given_uid.empty()) {
    // A network finding has no id of its own: its time, kind and message make one.
    // (FNV-1a, so that the same finding gets the same id in every build).
    std::uint32_t hash = 2166136261u;
    for (std::string_view part : {std::string_view(event.type_name), std::string_view("\n"),
                                  std::string_view(event.message)}) {
      for (unsigned char c : part) hash = (hash ^ c) * 16777619u;
    }
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", hash);
    derived_uid = "finding-" + std::to_string(time) + "-" + hex;
  }
  const std::string_view uid = given_uid.empty() ? std::string_view(derived_uid) : given_uid;

  // Network findings name their addresses as observables only.
  std::string_view remote_ip = f.remote_ip;
  std::optional<std::int64_t> remote_port = f.port;
  std::string_view device_ip, device_mac;
  for (const auto& o : facts.observables) {
    if (o.name == "dest" || o.name == "dest_ip") {
      auto [host, port] = o.name == "dest"
                              ? split_endpoint(o.value)
                              : std::pair{std::string_view(o.value), std::optional<std::int64_t>()};
      if (remote_ip.empty()) remote_ip = host;
      if (!remote_port) remote_port = port;
    } else if (o.name == "ip") {
      device_ip = o.value;
    } else if (o.name == "mac") {
      device_mac = o.value;
    }
  }

  // The time, the message and the id go into more than one member: each is made once.
  std::array<char, 24> time_digits;
  const std::string_view time_text(
      time_digits.data(),
      static_cast<std::size_t>(
          std::to_chars(time_digits.data(), time_digits.data() + time_digits.size(), time).ptr -
          time_digits.data()));

  Writer w(out);
  w.begin_object();
  w.members(CLASSIFICATION);
  w.key("time").raw(time_text);
  if (severity >= 0 && severity < static_cast<std::int64_t>(SEVERITY_AND_STATUS.size())) {
    w.members(SEVERITY_AND_STATUS[static_cast<std::size_t>(severity)].view());
  } else {
    w.member("severity_id", severity);
    w.member("severity", severity_caption(severity));
    w.members(STATUS);
  }
  const Writer::Span message = w.key("message").string_span(
      event.message.empty() ? std::string_view(event.type_name) : std::string_view(event.message));

  w.key("metadata").begin_object();
  w.members(metadata_head_);
  const Writer::Span uid_text = w.key("uid").string_span(uid);
  w.members(R"("log_name": "events")");
  w.end_object();

  w.key("finding_info").begin_object();
  w.key("uid").copy(uid_text);
  w.member("title", event.type_name);
  if (!event.message.empty()) w.key("desc").copy(message);
  w.key("types").begin_array();
  w.string(facts.type.empty() ? std::string_view("security_finding") : std::string_view(facts.type));
  w.end_array();
  write_analytic(w, event, facts);
  write_attacks(w, event);
  w.key("first_seen_time").raw(time_text);
  w.end_object();

  w.key("device").begin_object();
  if (event.device_id.empty()) {
    w.members(device_own_head_);
  } else {
    w.members(device_head_);
    w.member("uid", event.device_id);
  }
  w.members(device_tail_);
  if (!event.device_ip.empty()) w.member("ip", event.device_ip);
  w.end_object();

  const bool network = !remote_ip.empty();
  Written written;
  if (f.pid || !f.file_path.empty() || network || !device_ip.empty() || !device_mac.empty()) {
    w.key("evidences").begin_array();
    w.begin_object();
    if (f.pid) write_process(w, f, written);
    if (!f.file_path.empty()) write_file(w, f, written);
    if (network) {
      // A Detection Finding names the connection in its evidence.
      if (!f.local_ip.empty() || f.local_port) {
        // This machine's end: its address where the alert knows it, else its name.
        w.key("src_endpoint").begin_object();
        if (!f.local_ip.empty()) {
          w.member("ip", f.local_ip);
        } else {
          w.members(device_head_);
        }
        if (f.local_port) w.member("port", *f.local_port);
        w.end_object();
      }
      write_destination(w, remote_ip, remote_port, written);
      w.key("connection_info").begin_object();
      w.members(R"("direction_id": 2, "direction": "Outbound", "protocol_name": "tcp", )"
                R"("protocol_num": 6)");
      w.end_object();
    }
    if (!device_ip.empty() || !device_mac.empty()) {
      // A device the scan discovered on the local network.
      w.key("device").begin_object();
      if (!device_ip.empty()) w.member("ip", device_ip);
      if (!device_mac.empty()) w.member("mac", device_mac);
      w.members(R"("type_id": 0, "type": "Unknown")");
      w.end_object();
    }
    w.end_object();
    w.end_array();
  }

  // The observables: the values the objects above carry, and the finding's own indicators.
  ObservableList observed(w);
  if (f.pid) observed.add(OBSERVED_PID, written.pid, *f.pid);
  if (!f.process_name.empty())
    observed.add(OBSERVED_PROCESS_NAME, written.process_name, f.process_name);
  if (!f.exe.empty()) observed.add(OBSERVED_EXE, written.exe, f.exe);
  if (!f.cmdline.empty()) observed.add(OBSERVED_CMD_LINE, written.cmdline, f.cmdline);
  if (!f.user.empty()) observed.add(OBSERVED_USER, written.user, f.user);
  if (!f.file_path.empty()) {
    observed.add(OBSERVED_FILE_PATH, written.file_path, f.file_path);
    observed.add(OBSERVED_FILE_NAME, written.file_name, base_name(f.file_path));
  }
  if (!f.hash.empty()) observed.add(OBSERVED_HASH, written.hash, f.hash);
  if (!remote_ip.empty()) observed.add(OBSERVED_REMOTE_IP, written.remote_ip, remote_ip);
  if (remote_port) observed.add(OBSERVED_REMOTE_PORT, written.remote_port, *remote_port);
  for (const auto& o : facts.observables) {
    // "dest" and "dest_ip" are in the destination above.
    if (o.name == "dest" || o.name == "dest_ip") continue;
    observed.add(o.name, observable_type_for(o.name), o.value);
  }
  observed.close();

  w.key("unmapped").begin_object();
  w.member("source", event.source);
  if (const Json& details = facts.detail_object(); details.is_object()) {
    std::uint32_t position = 0;
    for (const auto& [key, value] : details.get_ref<const Json::object_t&>()) {
      if (f.is_taken(position++)) continue;
      w.escaped_key(key).json(value);
    }
  }
  w.end_object();

  if (with_raw) {
    std::string raw;
    event.append_json_text(raw, context_.device_id);
    w.member("raw_data", raw);
  }
  w.end_object();
  w.finish();
}

void append_detection_finding(std::string& out, const ocsf::SecurityEvent& event,
                              const FindingFacts& facts, const FindingContext& context,
                              bool with_raw) {
  DetectionFindingWriter(context).append(out, event, facts, with_raw);
}

}  // namespace endpoint
