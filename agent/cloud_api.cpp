/*
 * Builds the User-Agent text from the app name and version, and builds JSON POST requests that
 * carry the agent's headers and one time-out for connecting, reading and the whole exchange.
 */
#include "agent/cloud_api.h"

#include "agent/version.h"

namespace agent {

std::string user_agent() { return std::string(APP_NAME) + "/" + std::string(VERSION); }

platform::HttpRequest json_post(std::string url, std::string body,
                                std::chrono::milliseconds timeout,
                                const std::string& device_token) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  request.headers.push_back({"Content-Type", "application/json"});
  // Without a token, the header is left out rather than sent empty.
  if (!device_token.empty()) request.headers.push_back({"X-Device-Token", device_token});
  request.headers.push_back({"User-Agent", user_agent()});
  request.connect_timeout = timeout;
  request.read_timeout = timeout;
  request.total_timeout = timeout;
  // Cloud answers are small JSON objects.
  request.max_body_bytes = 1024 * 1024;
  return request;
}

}  // namespace agent
