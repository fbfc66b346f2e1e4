// The process environment behind one process-wide lock. Every read and write of the environment
// in the agent goes through here, so a tray thread reading while the runtime exports its settings
// never sees a torn value.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace common::env {

// The value of the variable, or nullopt when it is not set (set to "" is a value).
std::optional<std::string> get(const std::string& name);
bool is_set(const std::string& name);
void set(const std::string& name, const std::string& value);
// Sets the variable only when it is not set yet; returns whether it was set now.
bool set_if_absent(const std::string& name, const std::string& value);
void unset(const std::string& name);

// The lock itself, for code that hands `environ` to a child process.
std::mutex& mutex();

}  // namespace common::env
