#include "platform/thread_name.h"

#include <pthread.h>

namespace platform {

void set_current_thread_name(const std::string& name) {
  // Darwin names only the calling thread, up to 63 bytes.
  pthread_setname_np(name.substr(0, 63).c_str());
}

}  // namespace platform
