// The operating system's cryptographic random source.
#pragma once

#include <cstddef>

namespace platform {

// Fills `size` bytes (at most 256) from the kernel's random source; throws std::system_error
// when the source fails.
void random_bytes(void* buffer, std::size_t size);

}  // namespace platform
