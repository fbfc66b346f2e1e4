/*
 * Answers questions about the host, the user and the terminal with POSIX calls, each falling back
 * to a fixed answer rather than failing. The OS name can be overridden at run time. That override
 * lives in a function-local static guarded by its own mutex, so setting and reading it may happen
 * on different threads.
 */
#include "platform/system_info.h"

#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "common/environment.h"

namespace platform {

std::string host_name() {
  char name[256] = {};
  // The buffer is zeroed and one byte is withheld from gethostname, so the result stays terminated
  // even when truncated.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

namespace {

std::mutex& override_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::string>& os_name_override() {
  static std::optional<std::string> name;
  return name;
}

}  // namespace

void set_os_name_override(std::optional<std::string> name) {
  std::lock_guard lock(override_mutex());
  os_name_override() = std::move(name);
}

std::string os_name() {
  {
    std::lock_guard lock(override_mutex());
    // The lock covers only the override check; uname runs without it.
    if (os_name_override()) return *os_name_override();
  }
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  return u.sysname;
}

std::string os_release() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return u.release;
}

std::filesystem::path home_directory() {
  // HOME wins when set and non-empty; otherwise the password database entry of the real uid, then
  // "/".
  if (auto home = common::env::get("HOME"); home && !home->empty()) return *home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit, so 16384 bytes is used instead.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result &&
      result->pw_dir) {
    return result->pw_dir;
  }
  return "/";
}

std::optional<int> stdout_terminal_columns() {
  if (::isatty(STDOUT_FILENO) != 1) return std::nullopt;
  struct winsize size {};
  // A terminal reporting zero columns falls through to 80.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;  // a terminal that does not say its size
}

}  // namespace platform
