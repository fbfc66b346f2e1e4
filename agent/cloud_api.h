// The conventions every call to the cloud service follows: the base URL with its trailing "/"
// removed and the call's path after it, the agent's User-Agent, JSON bodies, and the device
// token only where it cannot be read on the way.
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

// `base` without any trailing "/", then `path` ("/api/v1/ingest").
std::string api_endpoint(std::string_view base, std::string_view path);

// A POST of a JSON text with the agent's headers, bounded by `timeout` (connection, silence and
// the whole exchange alike). With a non-empty `device_token` the request carries X-Device-Token.
platform::HttpRequest json_post(std::string url, std::string body,
                                std::chrono::milliseconds timeout,
                                const std::string& device_token = {});

// Whether a request to `url` may carry the device token: over HTTPS anywhere, over plain HTTP
// only to a loopback address (127.0.0.0/8, ::1, localhost). Anything else, an unparsable URL
// included, would expose the token and is refused.
bool token_transport_allowed(std::string_view url);

}  // namespace agent
