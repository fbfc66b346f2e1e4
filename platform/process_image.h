// The program this process runs and the arguments it was started with, taken once at start, and
// the in-place restart into whatever file now lies at that path.
//
// The executable's path is resolved when it is recorded (Linux: /proc/self/exe, macOS:
// _NSGetExecutablePath, both with symbolic links resolved), so that a later replacement of the
// file (a self-update renames a new file over it) does not change which path a restart runs.
//
// Threads: `record_process_image` runs once on the main thread before any other thread exists;
// `process_image` may then be read from any thread. `exec_process_image` may be called from any
// thread; it replaces the whole process.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace platform {

struct ProcessImage {
  std::filesystem::path executable;  // absolute, links resolved; empty when it could not be found
  std::vector<std::string> argv;     // as given to main, the program name first
};

// Records the executable and `argv`. A path that cannot be resolved is recorded empty (a restart
// then fails with a clear error); nothing here throws but a failure to allocate.
void record_process_image(int argc, const char* const* argv);

// What `record_process_image` recorded (empty before it ran).
const ProcessImage& process_image();

// The running program's executable as the system reports it now, links resolved; empty when the
// system cannot say.
std::filesystem::path current_executable_path();

// Replaces the process image with `image.executable`, passing `image.argv` and the current
// environment; the process keeps its process ID. Every descriptor above standard error is first
// marked close-on-exec (also those opened by libraries the agent does not control), and the
// calling thread's signal mask is cleared, so that the new program inherits only the standard
// streams and starts with no signal blocked. Returns only by throwing std::system_error when the
// exec fails; the process is then unchanged apart from those close-on-exec marks.
[[noreturn]] void exec_process_image(const ProcessImage& image);

// Marks every open descriptor above 2 close-on-exec.
void mark_descriptors_close_on_exec();

// Gives `to` the access and modification times of `from`. Throws std::system_error.
void copy_file_times(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace platform
