// A feeds file (HALVEX_FEEDS_FILE) that points every threat feed at a closed loopback port, for
// agents started by tests: their feed downloads fail at once and never leave the machine.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

// Writes the file into `dir` and returns its path.
std::string offline_feeds_file(const std::filesystem::path& dir);

}  // namespace testing_support
