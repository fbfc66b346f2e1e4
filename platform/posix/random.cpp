#include "platform/random.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform {

void random_bytes(void* buffer, std::size_t size) {
  // getentropy exists on Linux (glibc 2.25) and macOS alike and never returns short reads.
  if (::getentropy(buffer, size) != 0) {
    throw std::system_error(errno, std::generic_category(), "random source failed");
  }
}

}  // namespace platform
