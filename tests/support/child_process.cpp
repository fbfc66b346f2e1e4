#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace testing_support {
namespace {

// In the child, between fork and exec: every descriptor from 3 up closes, except `keep` (sorted).
// Nothing between fork and exec allocates: another thread of the test (a monitor's) may have held
// the allocator's lock at the fork, and the child would wait for it for ever.
void close_all_but(const std::vector<int>& keep) {
  unsigned low = 3;
  for (int fd : keep) {
    if (fd < 3) continue;
    if (static_cast<unsigned>(fd) > low) ::syscall(SYS_close_range, low, fd - 1, 0);
    low = static_cast<unsigned>(fd) + 1;
  }
  ::syscall(SYS_close_range, low, UINT_MAX, 0);
}

// The descriptors a child keeps, sorted: made before the fork.
std::vector<int> kept_fds(const ChildProcess::Options& options, int status_fd) {
  std::vector<int> keep = options.keep_fds;
  keep.push_back(status_fd);
  std::sort(keep.begin(), keep.end());
  return keep;
}

void prepare_child(const ChildProcess::Options& options, const std::vector<int>& keep) {
  // A test that crashes still takes its children with it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::signal(SIGTERM, options.ignore_sigterm ? SIG_IGN : SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int in = options.stdin_fd >= 0 ? options.stdin_fd : ::open("/dev/null", O_RDONLY);
  if (in != 0) ::dup2(in, 0);
  close_all_but(keep);
  for (int fd : options.keep_fds) ::fcntl(fd, F_SETFD, 0);
}

// Waits for the child's report on `fd`: bytes, or the end of the pipe. Empty when the pipe
// ended without a byte.
std::string read_report(int fd, std::chrono::milliseconds timeout) {
  std::string report;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("child did not report in time");
    pollfd waiter{fd, POLLIN, 0};
    int ready = ::poll(&waiter, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[64];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return report;
    report.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

ChildProcess ChildProcess::exec(const std::filesystem::path& program, std::vector<std::string> argv,
                                Options options) {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::vector<int> keep = kept_fds(options, status[1]);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(status[0]);
    prepare_child(options, keep);
    ::execv(program.c_str(), args.data());
    int error = errno;
    (void)!::write(status[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(status[1]);
  ChildProcess child(pid);
  std::string report = read_report(status[0], std::chrono::seconds(30));
  ::close(status[0]);
  if (!report.empty()) {
    int error = 0;
    std::memcpy(&error, report.data(), std::min(report.size(), sizeof error));
    throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(error));
  }
  return child;
}

ChildProcess ChildProcess::hold(const std::function<void()>& setup, Options options) {
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::vector<int> keep = kept_fds(options, status[1]);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(status[0]);
    prepare_child(options, keep);
    try {
      setup();
    } catch (...) {
      ::_exit(1);
    }
    char ready = 1;
    (void)!::write(status[1], &ready, 1);
    ::close(status[1]);
    for (;;) ::pause();
  }
  ::close(status[1]);
  ChildProcess child(pid);
  std::string report = read_report(status[0], std::chrono::seconds(30));
  ::close(status[0]);
  if (report.empty()) throw std::runtime_error("child failed to set up");
  return child;
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ChildProcess::running() const {
  if (pid_ <= 0) return false;
  siginfo_t info{};
  if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

std::filesystem::path copy_executable(const std::filesystem::path& from,
                                      const std::filesystem::path& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(
      to, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
              std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
              std::filesystem::perms::others_exec);
  return to;
}

}  // namespace testing_support
