// The agent's side of the cloud API conventions: its User-Agent and its JSON posts. The URL
// rules (base URL and path, where the token may travel) are common/cloud_url.h.
//
// Threads: pure functions, safe anywhere.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/http_client.h"

namespace agent {

// "HalvexCybersecurity/1.0.2".
std::string user_agent();

// A POST of a JSON text with the agent's headers, bounded by `timeout` (connection, silence and
// the whole exchange alike). With a non-empty `device_token` the request carries X-Device-Token.
platform::HttpRequest json_post(std::string url, std::string body,
                                std::chrono::milliseconds timeout,
                                const std::string& device_token = {});

}  // namespace agent
