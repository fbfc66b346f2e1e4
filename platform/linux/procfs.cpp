/*
 * Parses the text of /proc files into the values the process and socket tables use, and does no
 * I/O of its own. Most parsers build on three helpers. line_after finds the first line that begins
 * with a key, split_fields cuts blank-separated fields into a fixed array of views, and
 * parse_number accepts a field only when std::from_chars consumes all of it. parse_net runs
 * parse_net_line over each line of a /proc/net file, and parse_net_line relies on parse_address
 * and tcp_status.
 */
#include "platform/linux/procfs.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>

namespace platform::procfs {
namespace {

// Gives nullopt for an empty field, a parse error, a value that overflows T, or any trailing
// character. "12x" fails, while "0012" gives 12. A leading "-" is refused for unsigned T.
template <typename T>
std::optional<T> parse_number(std::string_view text, int base = 10) {
  T value{};
  if (text.empty()) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Splits at runs of blanks into at most N fields; returns how many were found.
template <std::size_t N>
std::size_t split_fields(std::string_view text, std::array<std::string_view, N>& fields) {
  std::size_t count = 0;
  std::size_t pos = 0;
  // Stops once N fields are found without looking at the rest. For example, "a  b c" with N = 2
  // gives {"a", "b"} and returns 2.
  while (count < N) {
    while (pos < text.size() && is_blank(text[pos])) ++pos;
    if (pos >= text.size()) break;
    std::size_t end = pos;
    while (end < text.size() && !is_blank(text[end])) ++end;
    fields[count++] = text.substr(pos, end - pos);
    pos = end;
  }
  return count;
}

// A path that ends in "/" gives an empty name, and a path with no slash is returned whole.
std::string_view base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "0100007F:0277" (IPv4) or 32 hex digits, ":" and the port (IPv6). The kernel prints each
// 32-bit word of the address as a number in host byte order, so the words are copied back as
// they are.
std::optional<SocketAddress> parse_address(std::string_view text, Family family, bool& present) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view hex = text.substr(0, colon);
  auto port = parse_number<std::uint16_t>(text.substr(colon + 1), 16);
  // parse_number already refuses a port above 0xFFFF. The length check also refuses a longer text
  // with leading zeros, such as "00050". A valid port text like "1F90" gives 8080.
  if (!port || text.size() - colon - 1 > 4) return std::nullopt;
  const std::size_t words = family == Family::IPV4 ? 1 : 4;
  // IPv4 needs exactly 8 hex digits and IPv6 exactly 32, so an address of the other family fails
  // here; this is how parse_net_line drops it.
  if (hex.size() != words * 8) return std::nullopt;
  std::array<std::uint32_t, 4> raw{};
  for (std::size_t i = 0; i < words; ++i) {
    auto word = parse_number<std::uint32_t>(hex.substr(i * 8, 8), 16);
    if (!word) return std::nullopt;
    raw[i] = *word;
  }
  char buffer[INET6_ADDRSTRLEN];
  if (family == Family::IPV4) {
    in_addr addr;
    std::memcpy(&addr, raw.data(), sizeof addr);
    inet_ntop(AF_INET, &addr, buffer, sizeof buffer);
  } else {
    in6_addr addr;
    std::memcpy(&addr, raw.data(), sizeof addr);
    inet_ntop(AF_INET6, &addr, buffer, sizeof buffer);
  }
  // present is false for port 0, an unbound or unconnected side. The address is still returned so
  // that a parse failure stays apart from an absent side.
  present = *port != 0;
  return SocketAddress{buffer, *port};
}

constexpr std::array<std::string_view, 13> TCP_STATES = {
    "NONE",  "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2", "TIME_WAIT",
    "CLOSE", "CLOSE_WAIT",  "LAST_ACK", "LISTEN",   "CLOSING",   "SYN_RECV"};

}  // namespace

std::optional<std::uint64_t> parse_statm_resident_pages(std::string_view text) {
  std::array<std::string_view, 2> fields;
  // Only two fields are split off, so the later fields of statm are never examined.
  if (split_fields(text, fields) < 2) return std::nullopt;
  return parse_number<std::uint64_t>(fields[1]);
}

std::optional<Stat> parse_stat(std::string_view text) {
  // The name lies between the first " (" and the last ")", so blanks or ") " inside it cannot
  // shift the numbers that follow. For "42 (a) b) S 1 ...", comm is "a) b". The check close < open
  // + 2 catches a ")" that comes before the "(".
  auto open = text.find(" (");
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) {
    return std::nullopt;
  }
  Stat stat;
  auto pid = parse_number<int>(text.substr(0, open));
  if (!pid || *pid < 0) return std::nullopt;
  stat.pid = *pid;
  stat.comm.assign(text.substr(open + 2, close - open - 2));

  // After the name: state (3), ppid ... utime (14), stime (15) ... starttime (22).
  std::array<std::string_view, 20> fields;
  // fields[0] is stat field 3, so stat field k is fields[k - 3]: utime 14 is fields[11], stime 15
  // is fields[12], starttime 22 is fields[19]. Fewer than 20 fields after the name gives nullopt.
  if (split_fields(text.substr(close + 1), fields) < fields.size()) return std::nullopt;
  if (fields[0].size() != 1) return std::nullopt;
  stat.state = fields[0][0];
  // ppid, pgrp, session and flags fall back to 0 when they do not parse, while a bad time field
  // fails the whole parse.
  stat.ppid = parse_number<int>(fields[1]).value_or(0);
  stat.pgrp = parse_number<int>(fields[2]).value_or(0);
  stat.session = parse_number<int>(fields[3]).value_or(0);
  stat.flags = parse_number<std::uint32_t>(fields[6]).value_or(0);
  auto utime = parse_number<std::uint64_t>(fields[11]);
  auto stime = parse_number<std::uint64_t>(fields[12]);
  auto start = parse_number<std::uint64_t>(fields[19]);
  if (!utime || !stime || !start) return std::nullopt;
  stat.utime = *utime;
  stat.stime = *stime;
  stat.start_time = *start;
  return stat;
}

// The rest of the first line of `text` that begins with `key`.
std::optional<std::string_view> line_after(std::string_view text, std::string_view key) {
  // Matches the key only at a line start and returns the rest with its blanks:
  // "Uid:\t1000\t1000..." gives "\t1000\t1000...". split_fields then skips those leading blanks.
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.starts_with(key)) return line.substr(key.size());
    pos = end + 1;
  }
  return std::nullopt;
}

std::optional<unsigned> parse_status_real_uid(std::string_view text) {
  auto rest = line_after(text, "Uid:");
  if (!rest) return std::nullopt;
  std::array<std::string_view, 1> fields;
  // With one slot, split_fields stops after the first number, so a full "Uid:" line still returns
  // exactly 1; an empty rest returns 0 and gives nullopt.
  if (split_fields(*rest, fields) != 1) return std::nullopt;
  return parse_number<unsigned>(fields[0]);
}

std::optional<std::array<unsigned, 4>> parse_status_uids(std::string_view text) {
  auto rest = line_after(text, "Uid:");
  if (!rest) return std::nullopt;
  std::array<std::string_view, 4> fields;
  // All four uids must be present and numeric, and any fields beyond four are ignored.
  if (split_fields(*rest, fields) != fields.size()) return std::nullopt;
  std::array<unsigned, 4> uids{};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto uid = parse_number<unsigned>(fields[i]);
    if (!uid) return std::nullopt;
    uids[i] = *uid;
  }
  return uids;
}

std::optional<long long> parse_status_number(std::string_view text, std::string_view key) {
  auto rest = line_after(text, key);
  if (!rest) return std::nullopt;
  std::array<std::string_view, 1> fields;
  // Only the first field after the key is read, so a unit such as " kB" after the number is
  // ignored.
  if (split_fields(*rest, fields) != 1) return std::nullopt;
  return parse_number<long long>(fields[0]);
}

std::optional<int> parse_loadavg_last_pid(std::string_view text) {
  std::array<std::string_view, 5> fields;
  // Fields are split on blanks only, so "1/123" stays one field and the fifth field is the last
  // pid.
  if (split_fields(text, fields) != fields.size()) return std::nullopt;
  auto pid = parse_number<int>(fields[4]);
  if (!pid || *pid < 0) return std::nullopt;
  return pid;
}

std::optional<std::string> environment_value(std::string_view block, std::string_view name) {
  std::size_t pos = 0;
  while (pos < block.size()) {
    auto end = block.find('\0', pos);
    if (end == std::string_view::npos) end = block.size();
    std::string_view entry = block.substr(pos, end - pos);
    // An entry must be longer than the name and have "=" right after it, so "PATHX=1" does not
    // match PATH. The first matching entry wins, and "NAME=" gives an empty value.
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    pos = end + 1;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_io_write_count(std::string_view text) {
  auto rest = line_after(text, "wchar:");
  if (!rest) return std::nullopt;
  std::array<std::string_view, 1> fields;
  if (split_fields(*rest, fields) != 1) return std::nullopt;
  auto written = parse_number<std::uint64_t>(fields[0]);
  if (!written) return std::nullopt;
  // write_bytes is optional. When it is absent only wchar counts, and when it does not parse it
  // adds 0; wchar 4096 plus write_bytes 8192 gives 12288.
  if (auto dirtied = line_after(text, "write_bytes:")) {
    if (split_fields(*dirtied, fields) == 1)
      *written += parse_number<std::uint64_t>(fields[0]).value_or(0);
  }
  return written;
}

std::optional<std::uint64_t> parse_io_read_count(std::string_view text) {
  auto rest = line_after(text, "rchar:");
  if (!rest) return std::nullopt;
  std::array<std::string_view, 1> fields;
  if (split_fields(*rest, fields) != 1) return std::nullopt;
  return parse_number<std::uint64_t>(fields[0]);
}

std::vector<std::string> parse_cmdline(std::string_view text) {
  std::vector<std::string> arguments;
  std::size_t pos = 0;
  // The final NUL ends the last argument without making an empty one: "ls\0-l\0" gives {"ls",
  // "-l"}. "a\0\0b" keeps an empty argument in the middle, and empty text gives an empty vector.
  while (pos < text.size()) {
    auto end = text.find('\0', pos);
    if (end == std::string_view::npos) end = text.size();
    arguments.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return arguments;
}

std::optional<std::uint64_t> parse_socket_link(std::string_view link) {
  constexpr std::string_view prefix = "socket:[";
  // Any other link, such as one to a pipe, fails the prefix test. "socket:[]" and "socket:[12a]"
  // fail in parse_number.
  if (!link.starts_with(prefix) || !link.ends_with(']')) return std::nullopt;
  return parse_number<std::uint64_t>(link.substr(prefix.size(), link.size() - prefix.size() - 1));
}

std::string process_name(std::string_view comm, const std::optional<std::string>& exe,
                         const std::vector<std::string>* arguments) {
  // The kernel keeps 15 bytes of the command name.
  if (comm.size() < 15) return std::string(comm);
  // A candidate counts only when its base name is longer than comm and begins with it. With comm
  // "very-long-daemo" and exe "/usr/bin/very-long-daemon-x", the name shown is
  // "very-long-daemon-x". The executable is tried before the first argument.
  auto extends = [&](std::string_view path) {
    auto base = base_name(path);
    return base.size() > comm.size() && base.starts_with(comm);
  };
  if (exe) {
    std::string_view path = *exe;
    constexpr std::string_view deleted = " (deleted)";
    // The suffix the kernel adds to the link of a removed executable is dropped before taking the
    // base name.
    if (path.ends_with(deleted)) path.remove_suffix(deleted.size());
    if (extends(path)) return std::string(base_name(path));
  }
  if (arguments && !arguments->empty() && extends(arguments->front())) {
    return std::string(base_name(arguments->front()));
  }
  return std::string(comm);
}

std::string_view tcp_status(unsigned state) {
  return state < TCP_STATES.size() ? TCP_STATES[state] : TCP_STATES[0];
}

std::optional<Socket> parse_net_line(std::string_view line, Family family, Transport transport) {
  // "  0: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 23456 ..."
  std::array<std::string_view, 10> fields;
  // A line needs at least ten fields, and fields[9] is the inode, as in the example line above.
  if (split_fields(line, fields) < fields.size()) return std::nullopt;
  // The header line's first field has no trailing colon, so it is dropped here, as is any line
  // whose first field is not a number followed by ":".
  if (!fields[0].ends_with(':') ||
      !parse_number<unsigned>(fields[0].substr(0, fields[0].size() - 1))) {
    return std::nullopt;
  }
  Socket socket;
  socket.family = family;
  socket.transport = transport;
  bool local_present = false;
  bool remote_present = false;
  auto local = parse_address(fields[1], family, local_present);
  auto remote = parse_address(fields[2], family, remote_present);
  // The state is hexadecimal: "0A" is 10, which tcp_status shows as LISTEN. UDP sockets get "NONE"
  // whatever their state number.
  auto state = parse_number<unsigned>(fields[3], 16);
  auto inode = parse_number<std::uint64_t>(fields[9]);
  if (!local || !remote || !state || !inode) return std::nullopt;
  if (local_present) socket.local = std::move(*local);
  if (remote_present) socket.remote = std::move(*remote);
  socket.status = transport == Transport::TCP ? tcp_status(*state) : "NONE";
  socket.inode = *inode;
  return socket;
}

void parse_net(std::string_view text, Family family, Transport transport,
               std::vector<Socket>& out) {
  // Lines are cut at line feeds, and text without a final line feed still yields its last line.
  // Rejected lines, the header included, are skipped without stopping the walk.
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    if (auto socket = parse_net_line(text.substr(pos, end - pos), family, transport)) {
      out.push_back(std::move(*socket));
    }
    pos = end + 1;
  }
}

}  // namespace platform::procfs
