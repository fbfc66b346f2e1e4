// Facts about the host the agent runs on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The host name; "localhost" when the system gives none.
std::string host_name();

// The operating system's name as uname reports it ("Linux", "Darwin"), or the name set by
// `set_os_name_override`. The runtime chooses its system-specific monitors by this name at run
// time, so a test can run another system's branch here. Thread-safe.
std::string os_name();

// Makes `os_name` report `name` from now on; nullopt goes back to uname's. For tests.
void set_os_name_override(std::optional<std::string> name);

// The operating system's release ("6.1.0-18-amd64").
std::string os_release();

// The width in columns of the terminal that standard output is; nullopt when standard output is
// no terminal (a pipe, a file).
std::optional<int> stdout_terminal_columns();

// The user's home directory: HOME, else the password database's entry for the real uid.
std::filesystem::path home_directory();

}  // namespace platform
