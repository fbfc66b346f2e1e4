// A shared library opened at run time, for the optional desktop libraries the agent never links.
//
// The library stays loaded for the rest of the process once opened: GTK and its friends register
// types and threads that cannot be unloaded safely. Lookups are plain dlsym calls, safe from any
// thread.
#pragma once

#include <initializer_list>
#include <string>

namespace platform::posix {

class SharedLibrary {
 public:
  // Opens the first of `names` that loads (RTLD_NOW | RTLD_LOCAL); `loaded()` tells whether one
  // did, `error()` why none did.
  SharedLibrary(std::initializer_list<const char*> names);

  bool loaded() const { return handle_ != nullptr; }
  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }

  // The entry point, or null. Searches the library and the libraries it depends on.
  void* symbol(const char* symbol_name) const;

  // Casts the entry point to the declared function type; false when any is missing.
  template <typename Fn>
  bool bind(Fn*& slot, const char* symbol_name) const {
    slot = reinterpret_cast<Fn*>(symbol(symbol_name));
    return slot != nullptr;
  }

 private:
  void* handle_ = nullptr;
  std::string name_;
  std::string error_;
};

}  // namespace platform::posix
