#include "agent/cloud_api.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "agent/version.h"

namespace agent {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// One part of a URL as libcurl itself reads it, so that the check and the request agree on the
// host; nullopt-like empty text when the part is absent or the URL does not parse.
std::string url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value) return {};
  std::string text(value);
  curl_free(value);
  return text;
}

bool is_loopback_host(std::string host) {
  host = lower(std::move(host));
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) != 1) return false;
  return (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

std::string user_agent() { return std::string(APP_NAME) + "/" + std::string(VERSION); }

std::string api_endpoint(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

platform::HttpRequest json_post(std::string url, std::string body,
                                std::chrono::milliseconds timeout,
                                const std::string& device_token) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  request.headers.push_back({"Content-Type", "application/json"});
  if (!device_token.empty()) request.headers.push_back({"X-Device-Token", device_token});
  request.headers.push_back({"User-Agent", user_agent()});
  request.connect_timeout = timeout;
  request.read_timeout = timeout;
  request.total_timeout = timeout;
  // Cloud answers are small JSON objects.
  request.max_body_bytes = 1024 * 1024;
  return request;
}

bool token_transport_allowed(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return false;
  const std::string text(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  const std::string scheme = lower(url_part(parsed.get(), CURLUPART_SCHEME));
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  return is_loopback_host(url_part(parsed.get(), CURLUPART_HOST));
}

}  // namespace agent
