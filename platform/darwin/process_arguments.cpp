/*
 * Reads a process's argument list from the kernel's KERN_PROCARGS2 record. process_arguments sizes
 * a buffer from KERN_ARGMAX, fetches the record with sysctl and hands the bytes to
 * parse_procargs2, which reads the leading count, skips the executable path and its padding, and
 * collects up to that many NUL-ended strings.
 */
#include "platform/darwin/process_arguments.h"

#include <sys/sysctl.h>
#include <sys/types.h>

#include <cstring>

namespace platform::darwin {

std::optional<std::vector<std::string>> parse_procargs2(std::string_view record) {
  int argc = 0;
  if (record.size() < sizeof argc) return std::nullopt;
  std::memcpy(&argc, record.data(), sizeof argc);
  if (argc < 0) return std::nullopt;
  std::size_t pos = sizeof argc;
  // The executable path, then NUL padding up to the first argument.
  const auto path_end = record.find('\0', pos);
  if (path_end == std::string_view::npos) return std::nullopt;
  pos = record.find_first_not_of('\0', path_end);
  std::vector<std::string> arguments;
  // Stops after argc strings so that whatever follows the arguments in the record is not read; a
  // last string with no NUL runs to the record's end.
  while (pos != std::string_view::npos && pos < record.size() &&
         static_cast<int>(arguments.size()) < argc) {
    const auto end = record.find('\0', pos);
    arguments.emplace_back(record.substr(pos, end == std::string_view::npos ? end : end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return arguments;
}

std::optional<std::vector<std::string>> process_arguments(int pid) {
  int mib[3] = {CTL_KERN, KERN_ARGMAX, 0};
  int argmax = 0;
  std::size_t size = sizeof argmax;
  // When the limit cannot be read, 1 MiB is used instead.
  if (::sysctl(mib, 2, &argmax, &size, nullptr, 0) != 0 || argmax <= 0) argmax = 1 << 20;
  std::string record(static_cast<std::size_t>(argmax), '\0');
  mib[1] = KERN_PROCARGS2;
  mib[2] = pid;
  size = record.size();
  if (::sysctl(mib, 3, record.data(), &size, nullptr, 0) != 0) return std::nullopt;
  record.resize(size);
  return parse_procargs2(record);
}

}  // namespace platform::darwin
