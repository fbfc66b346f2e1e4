// Small system-call helpers shared by the Linux process and socket tables. Failures are errno
// values, never exceptions: a process that vanishes mid-read is an ordinary outcome here.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>

namespace platform::procfs {

// A file descriptor closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// How the end of a file is found.
enum class End {
  EMPTY_READ,  // a read that returns nothing: right for every file
  // A read that does not fill the buffer. Right for the per-process files the kernel generates
  // at each read (stat, status, cmdline), which deliver all they have unless the buffer fills;
  // it saves a system call per file, which counts when every process is read each pass.
  SHORT_READ,
};

// Reads the whole file `name` below `dir` (a directory descriptor, or AT_FDCWD) into `out`,
// at most `cap` bytes. Returns 0 or the errno of the failure.
inline int read_file_at(int dir, const char* name, std::string& out, std::size_t cap = 1 << 20,
                        End end = End::EMPTY_READ) {
  out.clear();
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return errno;
  std::size_t used = 0;
  out.resize(std::min(cap, std::max<std::size_t>(4096, out.capacity())));
  for (;;) {
    if (used == out.size()) {
      if (out.size() >= cap) break;
      out.resize(std::min(cap, out.size() * 2));
    }
    ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      out.clear();
      return error;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (end == End::SHORT_READ && used < out.size()) break;
  }
  out.resize(used);
  return 0;
}

// The target of the link `name` below `dir`. Returns 0 or the errno of the failure.
// A per-process file of /proc (see End::SHORT_READ).
inline int read_proc_file_at(int dir, const char* name, std::string& out) {
  return read_file_at(dir, name, out, 1 << 20, End::SHORT_READ);
}

inline int read_link_at(int dir, const char* name, std::string& out) {
  char buffer[4096];
  ssize_t n = ::readlinkat(dir, name, buffer, sizeof buffer);
  if (n < 0) return errno;
  out.assign(buffer, static_cast<std::size_t>(n));
  return 0;
}

// A /proc entry name that is a process id (a positive decimal number), else nullopt.
inline std::optional<int> parse_pid(const char* text) {
  int pid = 0;
  auto end = text + std::strlen(text);
  auto [ptr, error] = std::from_chars(text, end, pid);
  if (error != std::errc() || ptr != end || pid <= 0) return std::nullopt;
  return pid;
}

// Called through syscall(2): the C library's declarations are not usable from C++ on every
// system this builds on.
inline int pidfd_open(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
inline int pidfd_send_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

}  // namespace platform::procfs
