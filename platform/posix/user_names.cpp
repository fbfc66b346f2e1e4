/*
 * Caches password-database names by uid; a miss asks getpwuid_r with a 16384-byte buffer, falling
 * back to the decimal uid, and stores either answer, so returned references stay valid.
 */
#include "platform/posix/user_names.h"

#include <pwd.h>

#include <vector>

namespace platform {

const std::string& UserNames::name(unsigned uid) {
  auto found = names_.find(uid);
  if (found != names_.end()) return found->second;
  std::string name = std::to_string(uid);
  passwd entry;
  passwd* result = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) == 0 && result) {
    name = result->pw_name;
  }
  return names_.emplace(uid, std::move(name)).first->second;
}

}  // namespace platform
