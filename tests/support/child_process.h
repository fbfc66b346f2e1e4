// Child processes for tests: started by the test, always killed by their pid and reaped when the
// object goes, so no test leaves a process behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class ChildProcess {
 public:
  struct Options {
    bool ignore_sigterm = false;  // SIGTERM stays ignored across the exec
    std::vector<int> keep_fds;    // descriptors the child keeps open (stdin is /dev/null)
    int stdin_fd = -1;            // becomes the child's standard input when set
  };

  // Runs `program` with `argv` (argv[0] included) and returns once the exec has happened.
  // Throws std::runtime_error when the program cannot be started.
  static ChildProcess exec(const std::filesystem::path& program, std::vector<std::string> argv,
                           Options options);
  static ChildProcess exec(const std::filesystem::path& program, std::vector<std::string> argv) {
    return exec(program, std::move(argv), Options{});
  }

  // Forks; the child runs `setup`, then waits to be killed. Returns once `setup` has returned
  // in the child; throws when it failed there. Keep `setup` to system calls and plain
  // allocations: the test process may have other threads.
  static ChildProcess hold(const std::function<void()>& setup, Options options);
  static ChildProcess hold(const std::function<void()>& setup) { return hold(setup, Options{}); }

  ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Polls for the child's end for up to `timeout`; reaps it and returns its wait status.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // True while the child has not ended (a zombie counts as ended; it is not reaped here).
  bool running() const;

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

// A copy of an executable under a new name (the "harmless binary named like a tool" of tests).
std::filesystem::path copy_executable(const std::filesystem::path& from,
                                      const std::filesystem::path& to);

}  // namespace testing_support
