#include "platform/large_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace platform {
namespace {

constexpr std::size_t kHugePage = 2 * 1024 * 1024;

std::size_t mapped_size(std::size_t bytes) {
  std::size_t page = 4096;
  return (bytes + page - 1) / page * page;
}

}  // namespace

void* allocate_zeroed_pages(std::size_t bytes) {
  const std::size_t size = mapped_size(bytes == 0 ? 1 : bytes);
  // A region of a huge page or more is placed on a huge-page boundary: map a little more, then
  // give back the ragged ends.
  const bool huge = size >= kHugePage;
  const std::size_t extra = huge ? kHugePage : 0;
  void* raw =
      ::mmap(nullptr, size + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto start = reinterpret_cast<std::uintptr_t>(raw);
  if (huge) {
    std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start) ::munmap(raw, aligned - start);
    std::uintptr_t end = aligned + size;
    std::uintptr_t raw_end = start + size + extra;
    if (raw_end > end) ::munmap(reinterpret_cast<void*>(end), raw_end - end);
    start = aligned;
#ifdef MADV_HUGEPAGE
    ::madvise(reinterpret_cast<void*>(start), size, MADV_HUGEPAGE);
#endif
  }
  return reinterpret_cast<void*>(start);
}

void release_pages(void* memory, std::size_t bytes) noexcept {
  if (memory) ::munmap(memory, mapped_size(bytes == 0 ? 1 : bytes));
}

}  // namespace platform
