#include "tests/support/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "agent/network/feeds.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace testing_support {

AgentProcess::AgentProcess(Options options) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (entry.rfind("HALVEX_", 0) == 0 || entry.rfind("HOME=", 0) == 0) continue;
    // A variable the caller gives replaces the inherited one (a second PATH would not count).
    if (options.env.count(entry.substr(0, entry.find('=')))) continue;
    env.push_back(entry);
  }
  env.push_back("HOME=" + options.home.string());
  if (!options.env.count("HALVEX_FEEDS_FILE")) {
    // Tests never reach the internet: unless the test serves feeds of its own, every feed points
    // at a closed loopback port and fails at once.
    std::string feeds;
    for (const auto& feed : agent::network::default_feed_sources().feeds) {
      feeds += feed.key + "=http://127.0.0.1:9/offline\n";
    }
    feeds += std::string(agent::network::NRD_KEY) + "=http://127.0.0.1:9/offline\n";
    write_file(options.home / "offline-feeds.env", feeds);
    env.push_back("HALVEX_FEEDS_FILE=" + (options.home / "offline-feeds.env").string());
  }
  for (const auto& [key, value] : options.env) env.push_back(key + "=" + value);

  std::vector<std::string> argv{options.binary.string()};
  argv.insert(argv.end(), options.args.begin(), options.args.end());

  std::vector<char*> c_argv, c_env;
  for (auto& a : argv) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);
  for (auto& e : env) c_env.push_back(e.data());
  c_env.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    if (options.uid) {
      if (::setgid(*options.uid) != 0 || ::setuid(*options.uid) != 0) ::_exit(126);
    }
    ::execve(c_argv[0], c_argv.data(), c_env.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  reader_ = std::thread([this, fd = fds[0]] { read_loop(fd); });
}

AgentProcess::~AgentProcess() {
  if (!wait_exit(std::chrono::milliseconds(0))) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(10));
  }
  if (reader_.joinable()) reader_.join();
}

void AgentProcess::read_loop(int fd) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    if (n <= 0) {
      eof_ = true;
      changed_.notify_all();
      break;
    }
    output_.append(buffer, n);
    changed_.notify_all();
  }
  ::close(fd);
}

bool AgentProcess::wait_for(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return output_.find(needle) != std::string::npos || eof_;
  }) && output_.find(needle) != std::string::npos;
}

std::string AgentProcess::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

void AgentProcess::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> AgentProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (done < 0) {
      status_ = -1;  // reaped elsewhere: never signal that PID again
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Let the reader drain what the child printed last.
  if (reader_.joinable()) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return eof_; });
  }
  return status_;
}

std::pair<int, std::string> run_agent(AgentProcess::Options options,
                                      std::chrono::milliseconds timeout) {
  AgentProcess agent(std::move(options));
  auto status = agent.wait_exit(timeout);
  return {status.value_or(-1), agent.output()};
}

}  // namespace testing_support
