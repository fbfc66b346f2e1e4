#include "platform/credential_store.h"

namespace platform {

// Linux has no credential store the agent relies on: the agent settings file (mode 0600) is the
// only copy of the token.
void store_device_token(const DeviceTokenItem&, common::logging::Logger&) noexcept {}

}  // namespace platform
