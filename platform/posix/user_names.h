// User names by uid through the password database, each looked up once for the life of the
// cache (the process tables ask for every process of every pass).
//
// Threads: a UserNames is used by one thread at a time.
#pragma once

#include <string>
#include <unordered_map>

namespace platform {

class UserNames {
 public:
  // The name of `uid`; the uid in decimal when the database has no entry.
  const std::string& name(unsigned uid);

 private:
  std::unordered_map<unsigned, std::string> names_;
};

}  // namespace platform
