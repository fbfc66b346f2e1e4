// The agent's one HTTP client: GET and POST with headers and a body, bounded in time and in the
// bytes it keeps, optionally streaming the body into a file.
//
// Rules that hold for every call and cannot be switched off:
// - TLS certificates and host names are verified. SSL_CERT_FILE and SSL_CERT_DIR, when set, name
//   the trusted CAs (a TLS-inspecting proxy, or a test with its own CA); libcurl's standard proxy
//   variables (https_proxy, no_proxy, ...) work as libcurl defines them.
// - Only http and https are spoken; redirects are followed, and a request that starts on https
//   may only be redirected to https.
// - A credential goes only where its request was addressed: a request that carries a credential
//   header (`is_credential_header`: Authorization, Proxy-Authorization, Cookie, or any name
//   ending in "-Token", such as the cloud's X-Device-Token) follows no redirect, whatever
//   `max_redirects` says; the 3xx answer is its response.
// - A body longer than `max_body_bytes` is never kept: reading stops at the first byte past the
//   cap and the outcome is TooLarge.
//
// Outcomes are values, never exceptions: a response with any status (an HTTP error status is a
// response), a body over the cap, or a transport failure with libcurl's error text (or a transfer
// the caller cancelled). Only a failure to allocate throws.
//
// Threads: `http_request` may be called from any number of threads at once; each call uses a
// handle of its own, and the library's global set-up runs once per process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST" (any other method name is sent as written)
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;  // sent when not empty, or always for POST

  // Longest wait for the connection (name resolution and TLS handshake included).
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // Longest silence once connected: no response bytes arrived and no request bytes left for that
  // long. Zero: no limit. Checked about once a second.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(30);
  // Longest whole exchange. Zero: no limit.
  std::chrono::milliseconds total_timeout{0};

  std::size_t max_body_bytes = 16 * 1024 * 1024;
  // Redirects followed at most; 0 follows none and returns the 3xx as the response.
  int max_redirects = 10;

  // Asked on the calling thread while the transfer runs (name resolution and connection
  // included), at least about once a second; once it answers true the transfer is abandoned and
  // the outcome is TransportFailure with `cancelled` set. Empty: never cancelled.
  std::function<bool()> cancel;

  // A slow body: once `min_rate_grace` has passed since the request started, the body received
  // must keep up with `min_rate` bytes per second counted from the end of the grace, or the
  // transfer is abandoned (TransportFailure). So a body of N bytes may take at most
  // grace + N / min_rate. Zero: no minimum.
  std::uint64_t min_rate = 0;
  std::chrono::milliseconds min_rate_grace{0};

  // When set, the body is written to this file (created with mode 0600 or truncated) instead of
  // being kept in memory. The path's last component is never followed: a symbolic link, a FIFO
  // or anything else that is not a regular file there fails the request before anything is sent.
  // Unless the outcome is Response the file is removed again.
  std::optional<std::filesystem::path> body_file;
};

enum class HttpOutcome {
  Response,          // a final response arrived whole; see `status`
  TooLarge,          // the body went past `max_body_bytes`; nothing of it is kept
  TransportFailure,  // no complete response: see `error`
};

struct HttpResponse {
  HttpOutcome outcome = HttpOutcome::TransportFailure;
  int status = 0;                   // status of the last status line received, 0 when none arrived
  std::string reason;               // its reason phrase as sent ("" over HTTP/2)
  std::vector<HttpHeader> headers;  // headers of the final response, in order
  std::string body;                 // empty when the body went to `body_file`
  std::uint64_t body_size = 0;      // bytes of the body received and kept
  std::string error;                // what went wrong, for TooLarge and TransportFailure
  std::string final_url;            // the URL of the final response, after redirects
  bool cancelled = false;           // the request's `cancel` ended the transfer

  // A final response with a 2xx status.
  bool ok() const { return outcome == HttpOutcome::Response && status >= 200 && status < 300; }
  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  // One line for a log: "HTTP 404 Not Found" for a response, else `error`.
  std::string describe() const;
};

// Whether a header of this name carries a credential (compared case-insensitively).
bool is_credential_header(std::string_view name);

[[nodiscard]] HttpResponse http_request(const HttpRequest& request);

}  // namespace platform
