// The platform's credential store, for the device token: the macOS Keychain, the Windows
// Credential Manager, or none (Linux, where the agent settings file is the only copy).
//
// The token reaches the store through the store's programming interface, never on a command line,
// and is never logged. Each back end logs its outcome on the logger it is given: INFO when the
// token was stored, WARNING naming the settings file as the only copy when the store refused it
// or could not be used. Without a store nothing is done and nothing is logged.
//
// Threads: call from one thread at a time (enrolment runs on the main thread).
#pragma once

#include <string_view>

#include "common/logging.h"

namespace platform {

struct DeviceTokenItem {
  std::string_view token;
  // The Keychain item's service (the product's bundle identifier); its account is "device_token".
  std::string_view keychain_service;
  // The Windows credential's target name (the application name); its user is "halvex-agent".
  std::string_view credential_target;
};

// Stores the token, replacing an item of the same name that exists. Never throws.
void store_device_token(const DeviceTokenItem& item, common::logging::Logger& log) noexcept;

}  // namespace platform
