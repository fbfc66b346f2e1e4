/*
 * Writes offline-feeds.env into the directory: one key=value line per default feed, then the NRD
 * key's line, all naming one loopback URL; returns the file's path.
 */
#include "tests/support/offline_feeds.h"

#include "agent/network/feeds.h"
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

}  // namespace testing_support
