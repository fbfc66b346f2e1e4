// A scripted HTTP(S) server on 127.0.0.1 for tests: feed mirrors, the cloud service, anything the
// agent downloads from or posts to.
//
//   testing_support::HttpServer server;                                   // plain HTTP, ephemeral
//   port server.script("/feed.txt", {{.status = 200, .body = "1.2.3.4\n"}});
//   ... point the agent at server.url("/feed.txt") ...
//   auto seen = server.requests();                             // what arrived, in order
//
// Each path answers from its own list of replies, one per request, the last repeating; a path
// without a script answers 404. A reply can be delayed, can pause its body after some bytes (a
// stall, cut short when the server stops), or can trickle its body in slow pieces; a redirect is
// a reply with a Location header (`Reply::redirect`).
//
// HTTPS: make a `TestCertificateAuthority`, pass it to the constructor, and trust it in the agent
// by setting SSL_CERT_FILE to `ca.pem_path()` (or SSL_CERT_DIR to `ca.cert_dir()`). The server's
// certificate names 127.0.0.1 and localhost unless the test names others.
//
// Threads: the server answers on threads of its own; every member function may be called from
// the test's thread while it runs. The destructor stops it, waking any stalled reply first.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Wait before anything of the response is sent.
  std::chrono::milliseconds delay{0};
  // After this many bytes of the body, pause for `stall` before the rest (a stall longer than the
  // test lasts is ended by the server's stop).
  std::optional<std::size_t> stall_after;
  std::chrono::milliseconds stall{0};
  // Send the body in pieces of this many bytes, `piece_pause` apart (0: all at once).
  std::size_t piece_size = 0;
  std::chrono::milliseconds piece_pause{0};
  // Send the body with chunked transfer encoding, so that its length is not announced.
  bool chunked = false;

  static Reply redirect(std::string location, int status = 302);
};

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::system_clock::time_point time;

  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

// A throw-away CA with a key made at construction; its certificate is written to a PEM file in a
// temporary directory that the destructor removes.
class TestCertificateAuthority {
 public:
  TestCertificateAuthority();
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  // The CA certificate as a PEM file (for SSL_CERT_FILE) ...
  const std::filesystem::path& pem_path() const { return pem_path_; }
  // ... and as a hashed certificate directory (for SSL_CERT_DIR).
  const std::filesystem::path& cert_dir() const { return cert_dir_; }

  struct Issued;  // a server certificate and its key (OpenSSL objects)
  // A server certificate for the names given in subjectAltName syntax, signed by this CA.
  std::shared_ptr<Issued> issue_server_certificate(const std::string& names) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::filesystem::path dir_;
  std::filesystem::path pem_path_;
  std::filesystem::path cert_dir_;
};

class HttpServer {
 public:
  // Plain HTTP on 127.0.0.1, on a port the system picks.
  HttpServer();
  // HTTPS with a certificate issued by `ca` for `certificate_names` (subjectAltName syntax).
  explicit HttpServer(const TestCertificateAuthority& ca,
                      const std::string& certificate_names = "IP:127.0.0.1,DNS:localhost");
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port><path>" (https for an HTTPS server).
  std::string url(std::string_view path = "/") const;

  // Replaces the replies of `path` and restarts its list.
  void script(const std::string& path, std::vector<Reply> replies);

  // Every request so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // The requests for one path.
  std::vector<RecordedRequest> requests(std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
