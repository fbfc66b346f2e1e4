#include "endpoint/monitor/process_monitor.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "common/environment.h"
#include "common/utf8.h"
#include "endpoint/logging_config.h"

namespace endpoint::monitor {
namespace {

using nlohmann::ordered_json;

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

ordered_json or_null(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

std::string whole_percent(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.0f", value);
  return text;
}

}  // namespace

ProcessMonitor::ProcessMonitor(AlertManager& alerts, ProcessSnapshots& snapshots)
    : alerts_(alerts),
      snapshots_(snapshots),
      log_(get_monitor_logger("process")),
      quarantine_mode_(common::env::get("HALVEX_QUARANTINE_MODE").value_or("alert")),
      kill_mode_(quarantine_mode_ == "kill" || quarantine_mode_ == "kill+alert") {}

bool ProcessMonitor::kill_process(int pid, const std::string& name, std::uint64_t start_time) {
  auto& log = get_monitor_logger("process");
  auto result = platform::kill_process(pid, start_time);
  if (!result.killed) {
    log.warning("Failed to kill PID %d (%s): %s", pid, common::utf8::one_line(name).c_str(),
                result.error.c_str());
    return false;
  }
  log.warning("QUARANTINED: killed PID %d (%s)", pid, common::utf8::one_line(name).c_str());
  return true;
}

bool ProcessMonitor::kill(int pid, const std::string& name, std::uint64_t start_time) {
  const bool killed = kill_process(pid, name, start_time);
  // Whatever the outcome, the shared pass may now show a process, and its connections, that are
  // gone: the connection monitor of this tick must read the table afresh.
  snapshots_.invalidate();
  return killed;
}

void ProcessMonitor::scan() {
  auto snapshot = snapshots_.take(ProcessSnapshots::Reader::PROCESS);
  // Without the socket table the patterns that need connections wait; the others go on.
  if (snapshot->socket_failure) {
    if (!socket_failure_reported_) {
      socket_failure_reported_ = true;
      log_.warning(
          "Cannot read the socket table (%s): processes are examined without their "
          "connections until it can be read again",
          snapshot->socket_failure->what());
    }
  } else if (socket_failure_reported_) {
    socket_failure_reported_ = false;
    log_.info("The socket table can be read again");
  }
  std::unordered_set<int> seen;
  seen.reserve(snapshot->processes.size());

  for (const platform::ProcessInfo& process : snapshot->processes) {
    const int pid = process.pid;
    // Every pid yielded counts as seen, also those skipped below.
    seen.insert(pid);
    if (pid <= 1) continue;
    // Vanished or a zombie while it was read: nothing more to examine.
    if (!process.examinable) continue;

    const std::string name = process.name.value_or("unknown");
    const std::string matched = lower(process.name.value_or(""));
    const ordered_json name_value = or_null(process.name);

    // A kill does not end the process's turn: the later patterns still look at what was read.
    if (listed(SUSPICIOUS_NAMES, matched)) {
      bool first = false;
      {
        std::lock_guard lock(suspicious_lock_);
        first = alerted_suspicious_pids_
                    .try_emplace(pid, SuspiciousMark{process.start_time, snapshot->taken})
                    .second;
      }
      if (first) {
        report_suspicious(pid, name, process.exe, process.username, process.start_time, true);
      }
    }

    const double cpu = process.cpu_percent.value_or(0.0);
    if (cpu != 0.0 && cpu > HIGH_CPU_THRESHOLD) {
      const int checks = ++high_cpu_counts_[pid];
      if (checks >= HIGH_CPU_DURATION_CHECKS && high_cpu_alerted_.insert(pid).second) {
        alerts_.emit(Alert(
            Severity::MEDIUM, AlertCategory::PROCESS,
            "Sustained high CPU: " + name + " (" + whole_percent(cpu) + "%)",
            "PID " + std::to_string(pid) + " at " + whole_percent(cpu) + "% CPU for " +
                std::to_string(checks) + " checks",
            "process_monitor",
            ordered_json{
                {"pid", pid}, {"name", name_value}, {"cpu_percent", cpu}, {"checks", checks}}));
      }
    } else {
      // The episode is over: the next one may raise its own alert.
      high_cpu_counts_.erase(pid);
      high_cpu_alerted_.erase(pid);
    }

    if (listed(SHELL_NAMES, matched) && process.connections) {
      ordered_json remote = ordered_json::array();
      for (const platform::Socket& socket : *process.connections) {
        if (socket.status != "ESTABLISHED" || !socket.remote) continue;
        remote.push_back(ordered_json{
            {"remote_addr", socket.remote->ip},
            {"remote_port", socket.remote->port},
            {"local_port", socket.local ? ordered_json(socket.local->port) : ordered_json()}});
      }
      if (!remote.empty() && reverse_shell_alerted_.insert(pid).second) {
        const bool quarantined = kill_mode_ && kill(pid, name, process.start_time);
        const std::size_t count = remote.size();
        alerts_.emit(Alert(
            Severity::CRITICAL, AlertCategory::PROCESS,
            std::string("Reverse shell ") + (quarantined ? "killed" : "detected") + ": " + name,
            "PID " + std::to_string(pid) + " (" + name + ") has " + std::to_string(count) +
                " remote connection(s)" + (quarantined ? " — KILLED" : ""),
            "process_monitor",
            ordered_json{{"pid", pid}, {"name", name_value}, {"connections", std::move(remote)}}));
      }
    }

    if (!known_pids_.contains(pid) && process.connections) {
      ordered_json ports = ordered_json::array();
      std::string listed_ports;
      for (const platform::Socket& socket : *process.connections) {
        if (socket.status != "LISTEN" || !socket.local) continue;
        if (socket.local->port >= PRIVILEGED_PORT_LIMIT) continue;
        ports.push_back(socket.local->port);
        if (!listed_ports.empty()) listed_ports += ", ";
        listed_ports += std::to_string(socket.local->port);
      }
      if (!ports.empty()) {
        alerts_.emit(Alert(
            Severity::MEDIUM, AlertCategory::PROCESS, "New listener on privileged port: " + name,
            "PID " + std::to_string(pid) + " listening on port(s): " + listed_ports,
            "process_monitor", ordered_json{{"pid", pid}, {"name", name_value}, {"ports", ports}}));
      }
    }
  }

  // Pids of the previous scan that are gone take all their marks with them.
  for (int pid : known_pids_) {
    if (seen.contains(pid)) continue;
    high_cpu_counts_.erase(pid);
    high_cpu_alerted_.erase(pid);
    reverse_shell_alerted_.erase(pid);
  }
  {
    // Also the marks the launch watcher set for processes that ended before any scan saw them;
    // a mark newer than this pass may belong to a process the pass does not show yet.
    std::lock_guard lock(suspicious_lock_);
    std::erase_if(alerted_suspicious_pids_, [&](const auto& entry) {
      return !seen.contains(entry.first) && entry.second.marked <= snapshot->taken;
    });
  }
  known_pids_ = std::move(seen);
}

void ProcessMonitor::examine_launch(const platform::ProcessLaunch& launch) {
  if (launch.pid <= 1) return;
  // The kernel's command name, or the executable's base name where the name was cut.
  std::string name = launch.name;
  if (name.size() >= 15 && !launch.exe.empty()) {
    name = std::filesystem::path(launch.exe).filename().string();
  }
  if (!listed(SUSPICIOUS_NAMES, lower(name))) return;
  {
    std::lock_guard lock(suspicious_lock_);
    auto [mark, added] = alerted_suspicious_pids_.try_emplace(
        launch.pid, SuspiciousMark{launch.start_time, std::chrono::steady_clock::now()});
    if (!added) {
      if (mark->second.start_time == launch.start_time || launch.start_time == 0) return;
      mark->second = SuspiciousMark{launch.start_time, std::chrono::steady_clock::now()};
    }
  }
  report_suspicious(launch.pid, name,
                    launch.exe.empty() ? std::nullopt : std::optional<std::string>(launch.exe),
                    launch.user.empty() ? std::nullopt : std::optional<std::string>(launch.user),
                    launch.start_time, false);
}

void ProcessMonitor::report_suspicious(int pid, const std::string& name,
                                       const std::optional<std::string>& exe,
                                       const std::optional<std::string>& username,
                                       std::uint64_t start_time, bool from_loop) {
  // Off the loop thread the shared pass is not touched; the next tick's pass is fresh anyway.
  const bool quarantined = kill_mode_ && (from_loop ? kill(pid, name, start_time)
                                                    : kill_process(pid, name, start_time));
  alerts_.emit(Alert(
      Severity::HIGH, AlertCategory::PROCESS,
      std::string("Suspicious process ") + (quarantined ? "killed" : "detected") + ": " + name,
      "PID " + std::to_string(pid) + " running as " + username.value_or("unknown") +
          (quarantined ? " — KILLED" : ""),
      "process_monitor",
      ordered_json{{"pid", pid},
                   {"name", name.empty() ? ordered_json(nullptr) : ordered_json(name)},
                   {"exe", or_null(exe)},
                   {"username", or_null(username)},
                   {"quarantined", quarantined}}));
}

}  // namespace endpoint::monitor
