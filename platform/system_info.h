// Facts about the host the agent runs on.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// The host name; "localhost" when the system gives none.
std::string host_name();

// The operating system's name as uname reports it ("Linux", "Darwin").
std::string os_name();

// The operating system's release ("6.1.0-18-amd64").
std::string os_release();

// The user's home directory: HOME, else the password database's entry for the real uid.
std::filesystem::path home_directory();

}  // namespace platform
