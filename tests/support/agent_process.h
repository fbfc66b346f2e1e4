// The real agent binary started as a child process for end-to-end tests, with its standard output
// and standard error collected into one text that the test can wait on.
//
// The child's environment is the test's own less every HALVEX_ variable, with HOME moved to the
// given directory and the caller's variables on top, so a test never touches the real home.
// The destructor ends a child that is still running (by its PID) and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class AgentProcess {
 public:
  struct Options {
    std::filesystem::path home;  // required: HOME of the child
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // added on top
    std::filesystem::path binary = HALVEX_AGENT_BINARY;
    std::optional<uid_t> uid;  // run as this user (the test must be root)
  };

  explicit AgentProcess(Options options);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until the collected output contains `needle`; false at the time-out or when the child
  // has ended without printing it.
  bool wait_for(const std::string& needle,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Everything printed so far.
  std::string output() const;

  void signal(int sig);

  // The exit status (or 128 + signal) once the child has ended; nullopt at the time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  void read_loop(int fd);

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool eof_ = false;
  std::thread reader_;
};

// Runs the agent to completion (for one-shot commands) and returns {exit status, output}.
std::pair<int, std::string> run_agent(AgentProcess::Options options,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace testing_support
