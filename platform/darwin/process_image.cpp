/*
 * Offers three process-level helpers on macOS: the running program's fully resolved path, marking
 * inherited descriptors close-on-exec, and copying one file's access and modification times onto
 * another. The path lookup returns an empty path on failure, while the time copy throws
 * std::system_error.
 */
#include "platform/process_image.h"

#include <fcntl.h>
#include <mach-o/dyld.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace platform {

std::filesystem::path current_executable_path() {
  std::uint32_t size = 0;
  // The first call, with a null buffer, stores the needed size in size; the extra byte leaves room
  // for the terminator.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
  // The reported path may hold symbolic links and "..": resolve it now, while it names the file.
  char* resolved = ::realpath(buffer.data(), nullptr);
  if (!resolved) return {};
  std::filesystem::path path(resolved);
  std::free(resolved);
  return path;
}

void mark_descriptors_close_on_exec() {
  const int limit = ::getdtablesize();
  // Starting at 3 keeps standard input, output and error open across exec.
  for (int fd = 3; fd < limit; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

void copy_file_times(const std::filesystem::path& from, const std::filesystem::path& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot stat " + from.string());
  }
  const timespec times[2] = {st.st_atimespec, st.st_mtimespec};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot set times of " + to.string());
  }
}

}  // namespace platform
