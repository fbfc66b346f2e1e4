#include "tests/support/fake_proc.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace testing_support {
namespace fs = std::filesystem;

FakeProc::FakeProc() : dir_("halvex-proc") { fs::create_directories(root() / "net"); }

void FakeProc::put(const Process& process) {
  const fs::path dir = root() / std::to_string(process.pid);
  fs::remove_all(dir);
  fs::create_directories(dir);
  write_file(dir / "stat", stat_text(process.pid, process.comm, process.state, process.utime,
                                     process.stime, process.start_time));
  if (process.uid) {
    std::string uid = std::to_string(*process.uid);
    write_file(dir / "status", "Name:\t" + process.comm + "\nUmask:\t0022\nState:\tS (sleeping)\n" +
                                   "Tgid:\t" + std::to_string(process.pid) + "\nUid:\t" + uid +
                                   "\t" + uid + "\t" + uid + "\t" + uid + "\nGid:\t0\t0\t0\t0\n");
  }
  std::string cmdline;
  for (const auto& argument : process.arguments) cmdline += argument + '\0';
  write_file(dir / "cmdline", cmdline);
  if (process.exe) fs::create_symlink(*process.exe, dir / "exe");
  if (process.fd_dir) {
    fs::create_directories(dir / "fd");
    int fd = 3;
    for (auto inode : process.sockets) {
      fs::create_symlink("socket:[" + std::to_string(inode) + "]",
                         dir / "fd" / std::to_string(fd++));
    }
    fs::create_symlink("pipe:[4026531840]", dir / "fd" / std::to_string(fd++));
    fs::create_symlink("/dev/null", dir / "fd" / std::to_string(fd++));
  }
}

void FakeProc::remove(int pid) { fs::remove_all(root() / std::to_string(pid)); }

void FakeProc::set_net(const std::string& file, const std::vector<std::string>& lines) {
  std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  for (const auto& line : lines) text += line + '\n';
  write_file(root() / "net" / file, text);
}

std::string FakeProc::stat_text(int pid, const std::string& comm, char state, std::uint64_t utime,
                                std::uint64_t stime, std::uint64_t start_time) {
  // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  // cutime cstime priority nice threads itrealvalue starttime vsize rss ...
  return std::to_string(pid) + " (" + comm + ") " + state + " 1 " + std::to_string(pid) + " " +
         std::to_string(pid) + " 0 -1 4194560 120 0 0 0 " + std::to_string(utime) + " " +
         std::to_string(stime) + " 0 0 20 0 1 0 " + std::to_string(start_time) +
         " 8192000 250 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0 0 0 0 0 0 0 0 "
         "0\n";
}

std::string FakeProc::tcp4_line(int slot, const std::string& local_ip, std::uint16_t local_port,
                                const std::string& remote_ip, std::uint16_t remote_port,
                                unsigned state, std::uint64_t inode) {
  auto word = [](const std::string& ip) {
    in_addr addr{};
    if (inet_pton(AF_INET, ip.c_str(), &addr) != 1) throw std::invalid_argument(ip);
    std::uint32_t value;
    std::memcpy(&value, &addr, sizeof value);
    return value;
  };
  char line[256];
  std::snprintf(line, sizeof line,
                "%4d: %08X:%04X %08X:%04X %02X 00000000:00000000 00:00000000 00000000     0    "
                "    0 %llu 1 0000000000000000 100 0 0 10 0",
                slot, word(local_ip), local_port, word(remote_ip), remote_port, state,
                static_cast<unsigned long long>(inode));
  return line;
}

}  // namespace testing_support
