/*
 * Answers three questions about the running program and its files: where its own executable lives,
 * how to mark its descriptors so programs it runs do not inherit them, and how to carry one file's
 * access and modification times to another. No function keeps state.
 */
#include "platform/process_image.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

std::filesystem::path current_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  // A file that was replaced or removed reads back as "<path> (deleted)": that is not a path.
  if (!std::filesystem::exists(path, ec)) return {};
  return path;
}

void mark_descriptors_close_on_exec() {
  // One call from Linux 5.11; older kernels, or a seccomp filter that refuses it, take the walk.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Fallback: descriptors above 2 listed from /proc/self/fd, skipping the listing's own
  // descriptor, which closedir closes.
  std::vector<int> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end != entry->d_name && *end == '\0' && fd > 2 && fd != own) {
        fds.push_back(static_cast<int>(fd));
      }
    }
    ::closedir(dir);
  } else {
    // Without /proc, every number from 3 up to the open-file limit (1024 when sysconf gives none)
    // is tried; fcntl fails on unused ones, so they are skipped.
    const long limit = ::sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (limit > 0 ? limit : 1024); ++fd) fds.push_back(static_cast<int>(fd));
  }
  for (int fd : fds) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

void copy_file_times(const std::filesystem::path& from, const std::filesystem::path& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot stat " + from.string());
  }
  // Access time first, then modification time, the order utimensat expects; flags 0 means a link
  // at `to` is followed.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot set times of " + to.string());
  }
}

}  // namespace platform
