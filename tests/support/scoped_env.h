// Sets (or unsets) one environment variable for the life of the object, through the agent's
// environment module, and puts the old value back afterwards.
#pragma once

#include <optional>
#include <string>

#include "common/environment.h"

namespace testing_support {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), old_(common::env::get(name_)) {
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      common::env::set(name_, *value);
    } else {
      common::env::unset(name_);
    }
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace testing_support
