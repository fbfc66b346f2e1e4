/*
 * Tries each candidate name in order with dlopen, keeping the first that opens; each failure's
 * dlerror text is joined with "; " so error() explains why every name failed.
 */
#include "platform/posix/shared_library.h"

#include <dlfcn.h>

namespace platform::posix {

SharedLibrary::SharedLibrary(std::initializer_list<const char*> names) {
  for (const char* candidate : names) {
    handle_ = ::dlopen(candidate, RTLD_NOW | RTLD_LOCAL);
    if (handle_) {
      name_ = candidate;
      error_.clear();
      return;
    }
    const char* why = ::dlerror();
    if (!error_.empty()) error_ += "; ";
    error_ += why ? why : candidate;
  }
}

void* SharedLibrary::symbol(const char* symbol_name) const {
  return handle_ ? ::dlsym(handle_, symbol_name) : nullptr;
}

}  // namespace platform::posix
