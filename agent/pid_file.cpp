#include "agent/pid_file.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <iterator>
#include <string>

#include "common/settings_file.h"
#include "platform/executable_path.h"

namespace agent {
namespace {

// After a reboot or a crash the recorded ID may have gone to another program of this user. Only
// a known, different executable name clears the file; when either name cannot be read, the
// process counts as an agent.
bool runs_another_program(pid_t pid, pid_t self) {
  const auto own = platform::executable_path(self);
  const auto other = platform::executable_path(pid);
  if (!own || !other) return false;
  return own->filename() != other->filename();
}

}  // namespace

PidFileOutcome take_pid_file(const std::filesystem::path& path) {
  PidFileOutcome out;
  const pid_t self = ::getpid();

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) return out;  // unreadable: run without a PID file
  if (fd >= 0) {
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 4096)
      text.append(buffer, n);
    ::close(fd);
    auto pid = common::parse_decimal(text);
    if (!pid) return out;  // not a number: leave the file as it is
    // Zero and negative numbers would make the probe address process groups; they name no agent.
    bool valid = *pid > 0 && *pid <= INT_MAX;
    if (valid && runs_agent(static_cast<pid_t>(*pid), self)) {
      out.running_pid = static_cast<pid_t>(*pid);
      return out;
    }
  }

  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return out;
  std::string text = std::to_string(self);
  out.recorded = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return out;
}

bool runs_agent(pid_t pid, pid_t self) {
  return pid > 0 && pid != self && ::kill(pid, 0) == 0 && !runs_another_program(pid, self);
}

void remove_pid_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace agent
