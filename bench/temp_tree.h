// A directory under the system's temporary directory that the benchmark owns, removed with all it
// holds when it goes out of scope.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace bench {

struct TempTree {
  explicit TempTree(const char* prefix) : path(make(prefix)) {}
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  std::filesystem::path path;

 private:
  static std::filesystem::path make(const char* prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }
};

}  // namespace bench
