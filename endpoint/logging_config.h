// The endpoint log set-up and the logger accessors every endpoint component uses.
#pragma once

#include <string_view>

#include "common/logging.h"

namespace endpoint {

// Attaches the endpoint's console (INFO) and rotating file (DEBUG, LOGS_DIR/"endpoint.log")
// handlers to the root logger once per process, under a process-wide lock. A failure leaves the
// set-up undone and reaches the caller; the next call tries again.
void setup_logging();

// `setup_logging` (a no-op after its first success), then the logger of that name.
common::logging::Logger& get_logger(std::string_view name);

// "endpoint.monitor.<component>", or "endpoint.monitor" for an empty component.
common::logging::Logger& get_monitor_logger(std::string_view component);

}  // namespace endpoint
