#include "agent/status.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>

#include "agent/cloud_api.h"
#include "agent/version.h"
#include "common/cloud_url.h"
#include "common/settings_file.h"
#include "platform/http_client.h"
#include "platform/system_info.h"

namespace agent {
namespace fs = std::filesystem;

namespace {

// The running line from the PID file, or nullopt when the file's content is not a number.
std::optional<std::string> running_line() {
  const fs::path path = PID_FILE();
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) return "  Running:   NO";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "  Running:   UNKNOWN (PID file unreadable)";
  std::string text;
  char buffer[256];
  while (text.size() < 4096 && in.read(buffer, sizeof buffer).gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  auto pid = common::parse_decimal(text);
  if (!pid) return std::nullopt;
  // Zero and negative numbers would make the probe address process groups: no agent has them.
  const bool alive = *pid > 0 && *pid <= INT_MAX && ::kill(static_cast<pid_t>(*pid), 0) == 0;
  if (alive) return "  Running:   YES (PID " + std::to_string(*pid) + ")";
  return "  Running:   NO (stale PID file)";
}

std::string health_line(const std::string& api_url) {
  platform::HttpRequest request;
  request.url = common::cloud_url::join(api_url, "/health");
  request.headers.push_back({"User-Agent", user_agent()});
  request.connect_timeout = std::chrono::seconds(5);
  request.read_timeout = std::chrono::seconds(5);
  request.total_timeout = std::chrono::seconds(5);
  request.max_body_bytes = 64 * 1024;
  auto response = platform::http_request(request);
  if (response.outcome == platform::HttpOutcome::Response) {
    if (response.status == 200) return "  API:       reachable";
    if (response.status > 200 && response.status < 300) {
      return "  API:       HTTP " + std::to_string(response.status);
    }
  }
  return "  API:       unreachable";
}

std::size_t feeds_cached() {
  std::size_t count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(FEED_DIR(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().ends_with(".txt")) ++count;
  }
  return count;
}

}  // namespace

std::uint64_t log_size_kb(std::uint64_t bytes) {
  std::uint64_t whole = bytes / 1024;
  std::uint64_t rest = bytes % 1024;
  if (rest > 512 || (rest == 512 && whole % 2 == 1)) ++whole;
  return whole;
}

void show_status(const AgentConfig& config, const std::string& start_command, std::ostream* out) {
  std::ostream& o = out ? *out : std::cout;
  o << APP_NAME << " Agent v" << VERSION << "\n"
    << "  Platform:  " << platform::os_name() << " " << platform::os_release() << "\n"
    << "  Hostname:  " << platform::host_name() << "\n"
    << "  PID:       " << ::getpid() << "\n"
    << "  Config:    " << CONFIG_DIR().string() << "\n"
    << "  Logs:      " << LOG_DIR().string() << "\n"
    << "  Data:      " << DATA_DIR().string() << "\n"
    << "  API:       " << config.api_url << "\n"
    << "  Token:     " << (config.device_token.empty() ? "not set" : "configured") << "\n";
  if (auto line = running_line()) o << *line << "\n";
  if (config.device_token.empty()) {
    o << "  Status:    Not activated\n"
      << "\n"
      << "  Activate:  " << start_command << "   (opens browser)\n"
      << "  Fallback:  " << start_command << " --activate CODE\n";
  }
  o << std::flush;
  o << health_line(config.api_url) << "\n";
  o << "  Feeds:     " << feeds_cached() << " cached\n";
  std::error_code ec;
  const fs::path log = LOG_DIR() / "unified_agent.log";
  if (fs::exists(log, ec)) {
    auto size = fs::file_size(log, ec);
    if (!ec) o << "  Log size:  " << log_size_kb(size) << " KB\n";
  }
  o << std::flush;
}

}  // namespace agent
