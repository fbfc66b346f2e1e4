/*
 * Prepares test agents' surroundings: a feeds file sending every default feed and the NRD key to
 * one loopback URL, and a PATH led by do-nothing `ip`, `arp` and `netstat` scripts.
 */
#include "tests/support/offline_env.h"

#include <sys/stat.h>

#include "agent/network/feeds.h"
#include "common/environment.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

std::string offline_feeds_file(const std::filesystem::path& dir) {
  std::string text;
  for (const auto& feed : agent::network::default_feed_sources().feeds) {
    text += feed.key + "=http://127.0.0.1:9/offline\n";
  }
  text += std::string(agent::network::NRD_KEY) + "=http://127.0.0.1:9/offline\n";
  const auto path = dir / "offline-feeds.env";
  write_file(path, text);
  return path.string();
}

std::string quiet_network_path(const std::filesystem::path& dir) {
  const auto bin = dir / "quiet-network-bin";
  for (const char* name : {"ip", "arp", "netstat"}) {
    write_file(bin / name, "#!/bin/sh\nexit 0\n");
    ::chmod((bin / name).c_str(), 0755);
  }
  // Listed first, the scripts win the command lookup over the system's; with PATH unset,
  // /usr/bin:/bin follows them instead.
  return bin.string() + ":" + common::env::get("PATH").value_or("/usr/bin:/bin");
}

}  // namespace testing_support
