// Pure parsers of the /proc texts the Linux process and socket tables read. They take the text
// as it came from the file and never fail on any bytes: a malformed text gives nullopt (or, for
// whole files, skips the bad lines).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket_table.h"

namespace platform::procfs {

// The fields of /proc/<pid>/stat that the process table uses.
struct Stat {
  int pid = 0;
  std::string comm;  // between the first "(" and the last ")": may hold blanks, ")" and line feeds
  char state = '?';  // R, S, D, Z, T, t, X, I, ...
  int ppid = 0;
  int pgrp = 0;             // process group
  int session = 0;          // session id (the pid of its leader)
  std::uint32_t flags = 0;  // the kernel's PF_* flags (PF_KTHREAD for a kernel thread)
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  std::uint64_t start_time = 0;  // clock ticks since boot
};

std::optional<Stat> parse_stat(std::string_view text);

// The resident set in pages: the second number of /proc/<pid>/statm.
std::optional<std::uint64_t> parse_statm_resident_pages(std::string_view text);

// The real uid: the first number of the "Uid:" line of /proc/<pid>/status.
std::optional<unsigned> parse_status_real_uid(std::string_view text);

// The real, effective, saved and file-system uids of the "Uid:" line of /proc/<pid>/status.
std::optional<std::array<unsigned, 4>> parse_status_uids(std::string_view text);

// The first number after `key` ("Tgid:", "PPid:") on its line of /proc/<pid>/status.
std::optional<long long> parse_status_number(std::string_view text, std::string_view key);

// The last process id the kernel handed out: the fifth field of /proc/loadavg
// ("0.00 0.01 0.05 1/123 4567").
std::optional<int> parse_loadavg_last_pid(std::string_view text);

// The value of `name` in a NUL-separated environment block (/proc/<pid>/environ), if set.
std::optional<std::string> environment_value(std::string_view block, std::string_view name);

// The "wchar" count of /proc/<pid>/io (bytes the process asked write(2) and its kin to write)
// plus its "write_bytes" (bytes of the page cache it dirtied, through a shared memory mapping
// too): what it wrote, however it wrote it.
std::optional<std::uint64_t> parse_io_write_count(std::string_view text);
// The "rchar" count of /proc/<pid>/io: bytes read through read(2) and its kin.
std::optional<std::uint64_t> parse_io_read_count(std::string_view text);

// /proc/<pid>/cmdline: arguments separated (and ended) by NUL bytes. Empty for kernel threads.
std::vector<std::string> parse_cmdline(std::string_view text);

// The inode of a descriptor link "socket:[12345]"; nullopt for any other link.
std::optional<std::uint64_t> parse_socket_link(std::string_view link);

// The name to show for a process: the command name, unless the kernel cut it at 15 characters;
// then the base name of the executable, or of the first argument, that begins with it.
std::string process_name(std::string_view comm, const std::optional<std::string>& exe,
                         const std::vector<std::string>* arguments);

// The status text of a kernel TCP state number (1 = ESTABLISHED ... 11 = CLOSING; 12, a
// connection request not yet accepted, reads as SYN_RECV); "NONE" for any other number.
std::string_view tcp_status(unsigned state);

// One line of /proc/net/tcp, tcp6, udp or udp6 (owner pid 0). nullopt for the header line and
// for any line without the format's fields or with an address of the other family.
std::optional<Socket> parse_net_line(std::string_view line, Family family, Transport transport);

// Every socket of one /proc/net file's text, appended in file order.
void parse_net(std::string_view text, Family family, Transport transport, std::vector<Socket>& out);

}  // namespace platform::procfs
