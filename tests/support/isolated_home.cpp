// Every test process runs with HOME in a fresh temporary directory and without the agent's
// HALVEX_ variables from the shell that started it, so that code reaching for the endpoint
// settings or the agent home (the alert manager's forwarding step, say) never touches the real
// home directory or a real cloud. Tests that need a setting set it themselves.
//
// Linked whole into every test executable (see tests/CMakeLists.txt), so it runs before main.
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

class IsolatedHome {
 public:
  IsolatedHome() {
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "HALVEX_", 7) == 0) {
        const char* eq = std::strchr(*e, '=');
        names.emplace_back(*e, eq ? static_cast<std::size_t>(eq - *e) : std::strlen(*e));
      }
    }
    for (const auto& name : names) ::unsetenv(name.c_str());

    std::error_code ec;
    std::string pattern =
        (std::filesystem::temp_directory_path(ec) / "halvex-home-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data())) {
      path_ = buffer.data();
      ::setenv("HOME", path_.c_str(), 1);
    }
  }
  ~IsolatedHome() {
    // Only the process that made it removes it (a forked child that returns must not).
    if (!path_.empty() && ::getpid() == owner_) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }

 private:
  std::filesystem::path path_;
  pid_t owner_ = ::getpid();
};

const IsolatedHome isolated_home;

}  // namespace
