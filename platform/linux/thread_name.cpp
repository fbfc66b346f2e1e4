#include "platform/thread_name.h"

#include <pthread.h>

namespace platform {

void set_current_thread_name(const std::string& name) {
  // The kernel keeps 15 bytes and the terminating NUL; a longer name is refused whole.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace platform
