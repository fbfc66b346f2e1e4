// Surroundings for agents started by tests, so that a run depends on nothing outside the test.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

// A feeds file (HALVEX_FEEDS_FILE) written into `dir` that points every threat feed at a closed
// loopback port: the downloads fail at once and never leave the machine. Returns its path.
std::string offline_feeds_file(const std::filesystem::path& dir);

// A PATH value whose first directory (made in `dir`) holds `ip`, `arp` and `netstat` stand-ins
// that print nothing: the network scan then sees no neighbours and no connections of the real
// machine, and produces no findings of its own.
std::string quiet_network_path(const std::filesystem::path& dir);

}  // namespace testing_support
