// A /proc tree in a temporary directory, for feeding the process and socket tables exact
// figures (CPU counters, names, sockets, tens of thousands of table lines) that real processes
// cannot be made to show on demand.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testing_support {

class FakeProc {
 public:
  struct Process {
    int pid = 0;
    std::string comm;
    char state = 'S';
    std::uint64_t utime = 0;
    std::uint64_t stime = 0;
    std::uint64_t start_time = 1;
    std::optional<unsigned> uid = 0;  // nullopt: no "status" file
    std::vector<std::string> arguments;
    std::optional<std::string> exe;      // the link's target; nullopt: no link
    std::vector<std::uint64_t> sockets;  // inodes of descriptor links "socket:[N]"
    bool fd_dir = true;                  // false: no "fd" directory (as after an exit)
  };

  FakeProc();
  const std::filesystem::path& root() const { return dir_.path(); }

  // Writes (or rewrites) the process's directory.
  void put(const Process& process);
  void remove(int pid);

  // Replaces <root>/net/<file> ("tcp", "tcp6", "udp", "udp6") with the header and `lines`.
  void set_net(const std::string& file, const std::vector<std::string>& lines);

  // A /proc/<pid>/stat text with the given fields (others plausible).
  static std::string stat_text(int pid, const std::string& comm, char state, std::uint64_t utime,
                               std::uint64_t stime, std::uint64_t start_time);
  // A /proc/net/tcp line for IPv4 addresses, written the way the kernel writes it.
  static std::string tcp4_line(int slot, const std::string& local_ip, std::uint16_t local_port,
                               const std::string& remote_ip, std::uint16_t remote_port,
                               unsigned state, std::uint64_t inode);

 private:
  TempDir dir_;
};

}  // namespace testing_support
