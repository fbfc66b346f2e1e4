// Zeroed memory for large tables (blocklists of millions of entries), taken in whole pages
// straight from the system. Where the system has transparent huge pages they are asked for, so
// that a table of megabytes costs a handful of page faults and TLB entries instead of thousands.
//
// Threads: safe from any thread.
#pragma once

#include <cstddef>

namespace platform {

// At least `bytes` of zeroed, writable memory, aligned to at least 4096 bytes. Throws
// std::bad_alloc.
void* allocate_zeroed_pages(std::size_t bytes);

// Gives back what allocate_zeroed_pages returned for the same `bytes`.
void release_pages(void* memory, std::size_t bytes) noexcept;

}  // namespace platform
