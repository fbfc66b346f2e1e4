// The agent's own Sigma rules, compiled into the binary from assets/rules/*.yml.
#pragma once

#include <span>
#include <string_view>

namespace endpoint::sigma {

struct BuiltinRule {
  std::string_view file;  // the file name below assets/rules
  std::string_view text;  // its YAML
};

std::span<const BuiltinRule> builtin_rules();

}  // namespace endpoint::sigma
