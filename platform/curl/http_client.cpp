/*
 * Performs one HTTP or HTTPS request with libcurl and reports it as an HttpResponse instead of
 * throwing for network faults. `http_request` builds an easy handle, points libcurl's header, body
 * and progress callbacks at one Transfer record, and runs the transfer. The callbacks fill the
 * response headers and body and raise the flags in that record that later select the error text:
 * too large, cancelled, too slow, silent, or a failed file write. The body goes either to memory
 * or to a file opened beforehand. On any outcome other than a response, the partial body is
 * dropped and the body file is removed.
 */
#include "platform/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>

#include "common/environment.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// If curl_global_init fails, call_once leaves the flag unset after the exception, so the next
// request tries again.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::bad_alloc();
  });
}

// ASCII-only case folding, so "COOKIE" equals "cookie", while bytes outside A–Z must match
// exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Strips trailing CR, LF, space and tab, and only leading space and tab, so "  OK\r\n" becomes
// "OK".
std::string_view trim_line(std::string_view s) {
  while (!s.empty() &&
         (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// State shared with libcurl's callbacks for one transfer.
struct Transfer {
  const HttpRequest& request;
  HttpResponse& response;
  // -1 means the body is collected in `response.body`.
  int fd = -1;
  // These flags record which callback check aborted the transfer, because libcurl itself only
  // reports an abort.
  bool too_large = false;
  std::string write_error;
  bool read_timed_out = false;
  bool too_slow = false;
  Clock::time_point started = Clock::now();
  bool cancelled = false;
  bool connected = false;
  bool received_any = false;
  // Last time bytes moved either way, compared with `read_timeout` by on_progress.
  Clock::time_point last_activity = Clock::now();
  // Upload byte count at the previous progress call; a change counts as activity.
  curl_off_t last_up = 0;
  // Needed by on_progress to ask libcurl whether the connection is ready.
  CURL* handle = nullptr;
};

// libcurl calls this once per header line; returning anything other than n would abort the
// transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t.last_activity = Clock::now();
  t.received_any = true;
  std::string_view line = trim_line(std::string_view(data, n));
  if (line.substr(0, 5) == "HTTP/") {
    // A new response begins (an interim 1xx, a redirect, or the final one): forget the last.
    t.response.headers.clear();
    t.response.reason.clear();
    // For "HTTP/1.1 404 Not Found" the reason is "Not Found"; "HTTP/2 200" has no second space and
    // leaves the reason empty.
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos)
        t.response.reason = std::string(trim_line(rest.substr(sp2 + 1)));
    }
    return n;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers, and lines without a name before a colon, add nothing.
  if (colon != std::string_view::npos && colon > 0) {
    t.response.headers.push_back(
        {std::string(line.substr(0, colon)), std::string(trim_line(line.substr(colon + 1)))});
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t.last_activity = Clock::now();
  t.received_any = true;
  // Written as a subtraction so the sum cannot overflow; body_size never exceeds the cap because
  // only chunks that pass this test are added. With a cap of 100, 90 stored and a 20-byte chunk,
  // 20 > 10 aborts.
  if (n > t.request.max_body_bytes - t.response.body_size) {
    t.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t.fd >= 0) {
    std::size_t done = 0;
    while (done < n) {
      ssize_t w = ::write(t.fd, data + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      // A write of zero bytes is reported as ENOSPC, since errno is not set then.
      if (w <= 0) {
        t.write_error = "cannot write " + t.request.body_file->string() + ": " +
                        std::strerror(w < 0 ? errno : ENOSPC);
        return CURL_WRITEFUNC_ERROR;
      }
      done += static_cast<std::size_t>(w);
    }
  } else {
    t.response.body.append(data, n);
  }
  t.response.body_size += n;
  return n;
}

// A nonzero return aborts the transfer. The checks run in order: cancellation, then waiting for
// the connection, then silence, then the minimum rate.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.request.cancel) {
    // No exception may cross libcurl: a failing question counts as a cancellation.
    bool cancel = true;
    try {
      cancel = t.request.cancel();
    } catch (...) {
    }
    if (cancel) {
      t.cancelled = true;
      return 1;
    }
  }
  auto now = Clock::now();
  if (!t.connected) {
    // The silence is counted from the moment the request can go out (TLS handshake done); until
    // then the connect time-out governs.
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(t.handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    // Before the request can be sent, only the connect time-out applies. Any byte already received
    // also counts as connected.
    if (pretransfer <= 0 && !t.received_any) return 0;
    t.connected = true;
    t.last_activity = now;
    return 0;
  }
  // Upload progress counts as activity, so sending a large body does not trip the read time-out.
  if (ulnow != t.last_up) {
    t.last_up = ulnow;
    t.last_activity = now;
  }
  if (t.request.read_timeout.count() > 0 && now - t.last_activity > t.request.read_timeout) {
    t.read_timed_out = true;
    return 1;
  }
  if (t.request.min_rate > 0) {
    // The rate is owed only for the time past the grace. With min_rate 1000, a grace of 5 s and 15
    // s elapsed, 10000 bytes are due, and 8000 received aborts.
    const auto beyond_grace = now - t.started - t.request.min_rate_grace;
    if (beyond_grace > Clock::duration::zero()) {
      const double due = std::chrono::duration<double>(beyond_grace).count() *
                         static_cast<double>(t.request.min_rate);
      if (static_cast<double>(t.response.body_size) < due) {
        t.too_slow = true;
        return 1;
      }
    }
  }
  return 0;
}

// The body file, opened without following a link at its name and refused unless it is a regular
// file (a FIFO would block the open or the writes); -1 with `error` set on failure.
int open_body_file(const std::filesystem::path& path, std::string& error) {
  // O_NONBLOCK keeps the open from blocking on a FIFO before the type check can refuse it.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    error = "cannot write " + path.string() + ": " +
            (errno == ELOOP ? std::string("it is a symbolic link") : std::strerror(errno));
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error = "cannot write " + path.string() + ": not a regular file";
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // Blocking mode is restored for the writes, and the file is truncated only after it is known to
  // be a regular file.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ::ftruncate(fd, 0) != 0) {
    error = "cannot write " + path.string() + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connections are opened close-on-exec, so that an exec of the agent (its in-place restart after
// an update) never hands a live connection to the new program.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
#ifdef SOCK_CLOEXEC
  // SOCK_CLOEXEC sets the flag atomically at creation; the fallback sets it afterwards with fcntl.
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
#else
  const int fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
  return fd >= 0 ? fd : CURL_SOCKET_BAD;
}

// Frees the header list and the handle on every exit from http_request, including exceptions.
struct Easy {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    if (headers) curl_slist_free_all(headers);
    if (handle) curl_easy_cleanup(handle);
  }
};

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && iequals(text.substr(text.size() - suffix.size()), suffix);
}

bool carries_credential(const HttpRequest& request) {
  for (const auto& header : request.headers) {
    if (is_credential_header(header.name)) return true;
  }
  return false;
}

}  // namespace

// Matches by suffix too, so "X-Auth-Token" counts, while a bare "Token" does not.
bool is_credential_header(std::string_view name) {
  return iequals(name, "Authorization") || iequals(name, "Proxy-Authorization") ||
         iequals(name, "Cookie") || ends_with_ignoring_case(name, "-Token");
}

// With repeated headers, the first one received wins.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// Reads like "HTTP 404 Not Found", or is the error text when no usable response came.
std::string HttpResponse::describe() const {
  if (outcome != HttpOutcome::Response) return error;
  std::string text = "HTTP " + std::to_string(status);
  if (!reason.empty()) text += " " + reason;
  return text;
}

HttpResponse http_request(const HttpRequest& request) {
  global_init();
  HttpResponse response;
  Easy easy;
  if (!easy.handle) throw std::bad_alloc();
  CURL* h = easy.handle;
  Transfer t{request, response};
  t.handle = h;

  if (request.body_file) {
    t.fd = open_body_file(*request.body_file, response.error);
    // Returns with no connection made and only the error set.
    if (t.fd < 0) return response;
  }

  char error_buffer[CURL_ERROR_SIZE] = {};
  // The scheme test ignores case. An https request may only be redirected to https, so a redirect
  // cannot downgrade it.
  const bool https = request.url.size() >= 6 && iequals(request.url.substr(0, 6), "https:");
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  // Keeps libcurl from using signals for time-outs, which would be unsound with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  // libcurl would carry custom headers, the credential among them, to wherever a redirect
  // points; such a request stays at its own URL.
  const bool follow = request.max_redirects > 0 && !carries_credential(request);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  if (follow) curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Headers of a proxy's CONNECT reply are kept out of on_header and the response.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // These environment variables, when set and non-empty, replace the default CA bundle or
  // directory.
  const auto ca_file = common::env::get("SSL_CERT_FILE");
  const auto ca_dir = common::env::get("SSL_CERT_DIR");
  if (ca_file && !ca_file->empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file->c_str());
  if (ca_dir && !ca_dir->empty()) curl_easy_setopt(h, CURLOPT_CAPATH, ca_dir->c_str());

  // Clamped to at least 1 ms, because 0 would select libcurl's own default.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<long long>(1, request.connect_timeout.count())));
  if (request.total_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  }
  // The progress callback runs only while NOPROGRESS is off.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // A body whose announced length is past the cap is refused before any of it is read.
  if (request.max_body_bytes < static_cast<std::size_t>(INT64_MAX)) {
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
  }

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // libcurl reads the body from `request`, which stays alive until the transfer ends.
  if (request.method == "POST" || !request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  // Without "Expect:" libcurl would wait for a 100 Continue before sending a large body.
  easy.headers = curl_slist_append(easy.headers, "Expect:");
  for (const auto& header : request.headers) {
    // libcurl sends an empty header only when it is written as "Name;"; "Name:" would remove the
    // header instead.
    std::string line = header.name + (header.value.empty() ? ";" : ": " + header.value);
    curl_slist* next = curl_slist_append(easy.headers, line.c_str());
    if (!next) throw std::bad_alloc();
    easy.headers = next;
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);

  CURLcode code = curl_easy_perform(h);
  // Closed before the outcome is decided, so the file can be removed below.
  if (t.fd >= 0) ::close(t.fd);

  // Stays 0 when no response status was received.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* final_url = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK && final_url) {
    response.final_url = final_url;
  }
  response.status = static_cast<int>(status);

  if (code == CURLE_OK) {
    response.outcome = HttpOutcome::Response;
  } else if (t.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    response.outcome = HttpOutcome::TooLarge;
    response.error = "response body exceeds " + std::to_string(request.max_body_bytes) + " bytes";
  } else {
    response.outcome = HttpOutcome::TransportFailure;
    // The flags are checked in a fixed order, and libcurl's own message serves only when no flag
    // explains the failure.
    if (t.cancelled) {
      response.cancelled = true;
      response.error = "request cancelled";
    } else if (t.too_slow) {
      response.error = "download too slow: " + std::to_string(response.body_size) +
                       " bytes received, below " + std::to_string(request.min_rate) +
                       " bytes/s after the first " +
                       std::to_string(request.min_rate_grace.count()) + " ms";
    } else if (t.read_timed_out) {
      response.error =
          "read timed out (no data for " + std::to_string(request.read_timeout.count()) + " ms)";
    } else if (!t.write_error.empty()) {
      response.error = t.write_error;
    } else {
      response.error = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    }
  }
  // A failed transfer leaves no partial body in memory or on disk.
  if (response.outcome != HttpOutcome::Response) {
    response.body.clear();
    response.body.shrink_to_fit();
    response.body_size = 0;
    if (request.body_file) {
      std::error_code ignored;
      std::filesystem::remove(*request.body_file, ignored);
    }
  }
  return response;
}

}  // namespace platform
