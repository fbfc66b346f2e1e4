/*
 * Wraps getenv, setenv and unsetenv so that each call holds the one static mutex from mutex().
 * That lock is not recursive, so code already holding it must not call these functions.
 */
#include "common/environment.h"

#include <cstdlib>

namespace common::env {

std::mutex& mutex() {
  static std::mutex m;
  return m;
}

std::optional<std::string> get(const std::string& name) {
  std::lock_guard lock(mutex());
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

bool is_set(const std::string& name) { return get(name).has_value(); }

void set(const std::string& name, const std::string& value) {
  std::lock_guard lock(mutex());
  ::setenv(name.c_str(), value.c_str(), 1);
}

// The check and the write happen under one lock, so two callers cannot both find the variable
// absent.
bool set_if_absent(const std::string& name, const std::string& value) {
  std::lock_guard lock(mutex());
  if (std::getenv(name.c_str())) return false;
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

void unset(const std::string& name) {
  std::lock_guard lock(mutex());
  ::unsetenv(name.c_str());
}

}  // namespace common::env
