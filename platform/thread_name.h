// Naming the calling thread, so that a thread list (top -H, a debugger) shows what it is.
#pragma once

#include <string>

namespace platform {

// Sets the calling thread's name; names longer than the system allows (15 bytes on Linux) are
// cut. Failures are ignored: a name is a convenience.
void set_current_thread_name(const std::string& name);

}  // namespace platform
