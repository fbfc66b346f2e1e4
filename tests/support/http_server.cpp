#include "tests/support/http_server.h"

#include <httplib.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testing_support {
namespace {

// Compares byte by byte with ASCII case folding. Strings of different lengths are unequal before
// any character is read, which also keeps std::equal within `b`.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Throws std::runtime_error naming the step when `ok` is false. Each OpenSSL call whose failure
// matters is checked through it.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

// Let std::unique_ptr free OpenSSL objects with OpenSSL's own free functions.
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// Generates a fresh P-256 elliptic-curve key on every call; a null result throws.
Key make_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// Builds the extension from OpenSSL's configuration-string syntax, with `issuer` in the context so
// that values such as "keyid:always" can be taken from the issuer's certificate. X509_add_ext
// stores a copy, so the built extension is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Issues a certificate valid from one hour ago to two days ahead, so small clock differences do
// not reject it. A CA gets CA:TRUE and certificate-signing usage. A server certificate gets
// serverAuth, the subjectAltName `names` and an authority key identifier taken from the issuer.
Cert make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                      long serial, bool ca, const std::string& names = {}) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // X509 version numbers are zero-based, so 2 means v3, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Halvex test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // With no issuer the certificate names itself as issuer and is signed with its own key, which
  // makes the CA certificate self-signed.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, names.c_str());
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

}  // namespace

// Returns the value of the first header that matches; later duplicates are never reached.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// Has no body, so handle answers it with an empty text/plain content.
Reply Reply::redirect(std::string location, int status) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

// Keeps a server key and its certificate together; the shared_ptr lets the HTTPS server hold them
// for as long as it runs.
struct TestCertificateAuthority::Issued {
  Key key;
  Cert cert;
};

struct TestCertificateAuthority::Impl {
  Key key;
  Cert cert;
};

// mkdtemp fills in the six X's in place, so the template string serves as the buffer and then
// names the created directory.
TestCertificateAuthority::TestCertificateAuthority() : impl_(std::make_unique<Impl>()) {
  impl_->key = make_key();
  impl_->cert = make_certificate(impl_->key.get(), "Halvex test CA", nullptr, nullptr, 1, true);
  std::string templ = (std::filesystem::temp_directory_path() / "halvex-ca-XXXXXX").string();
  check(::mkdtemp(templ.data()) != nullptr, "temporary directory");
  dir_ = templ;
  pem_path_ = dir_ / "ca.pem";
  std::FILE* out = std::fopen(pem_path_.c_str(), "w");
  check(out != nullptr, "writing the CA file");
  // The file is closed before the result is checked, so a failed write does not leave the FILE
  // open.
  bool written = PEM_write_X509(out, impl_->cert.get()) == 1;
  std::fclose(out);
  check(written, "writing the CA file");
  cert_dir_ = dir_ / "certs";
  std::filesystem::create_directory(cert_dir_);
  // OpenSSL finds CA certificates in a directory by the subject-name hash as eight hex digits plus
  // ".0". This copy is what makes cert_dir() work as SSL_CERT_DIR.
  char hashed[32];
  std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(impl_->cert.get()));
  std::filesystem::copy_file(pem_path_, cert_dir_ / hashed);
}

// The error_code overload keeps cleanup from throwing out of a destructor.
TestCertificateAuthority::~TestCertificateAuthority() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::shared_ptr<TestCertificateAuthority::Issued>
TestCertificateAuthority::issue_server_certificate(const std::string& names) const {
  // A single counter for all authorities, starting above the CA's serial 1, so every server
  // certificate issued in the process gets a distinct serial.
  static std::atomic<long> serial{100};
  auto issued = std::make_shared<Issued>();
  issued->key = make_key();
  issued->cert = make_certificate(issued->key.get(), "127.0.0.1", impl_->cert.get(),
                                  impl_->key.get(), serial++, false, names);
  return issued;
}

// Shared by the constructor, the server's handler threads and the test thread. Everything below
// `mutex` is read and written only under it.
struct HttpServer::Impl {
  // `next` counts the requests answered so far. It is not wrapped, so it keeps pointing at the
  // last reply once the list is used up.
  struct Script {
    std::vector<std::shared_ptr<const Reply>> replies;
    std::size_t next = 0;
  };

  std::shared_ptr<TestCertificateAuthority::Issued> certificate;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  bool https = false;

  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::map<std::string, Script, std::less<>> scripts;
  std::vector<RecordedRequest> requests;

  // Waits up to `duration`; false when the server stops meanwhile.
  bool wait(std::chrono::milliseconds duration) {
    // wait_for with a predicate returns the predicate's value, which is true only when stopping
    // was set. Negating it gives true for a full, uninterrupted wait.
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, duration, [&] { return stopping; });
  }

  // Record-keeping and reply choice happen under the lock, but sending happens outside it. A long
  // delay or stall therefore blocks only its own request, not other requests or the test thread.
  void handle(const httplib::Request& req, httplib::Response& res) {
    std::shared_ptr<const Reply> reply;
    {
      std::lock_guard lock(mutex);
      RecordedRequest& r = requests.emplace_back();
      r.method = req.method;
      r.path = req.path;
      r.target = req.target;
      for (const auto& [key, value] : req.headers) r.headers.emplace_back(key, value);
      r.body = req.body;
      r.time = std::chrono::system_clock::now();
      auto it = scripts.find(req.path);
      if (it != scripts.end() && !it->second.replies.empty()) {
        Script& s = it->second;
        // The index is clamped to the last reply. With two replies, requests one to four get
        // replies 0, 1, 1 and 1.
        reply = s.replies[std::min(s.next, s.replies.size() - 1)];
        ++s.next;
      }
    }
    // An unscripted path, or one scripted with an empty list, answers 404.
    if (!reply) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    // A delay cut short by the destructor answers 503 instead of the scripted reply.
    if (reply->delay.count() > 0 && !wait(reply->delay)) {
      res.status = 503;
      return;
    }
    res.status = reply->status;
    // Content-Type is taken out of the headers because set_content and the content providers set
    // it themselves.
    std::string content_type = "text/plain";
    for (const auto& [key, value] : reply->headers) {
      if (iequals(key, "Content-Type")) {
        content_type = value;
      } else {
        res.set_header(key, value);
      }
    }
    // An empty body is sent directly, so the providers below always have at least one byte to
    // send.
    if (reply->body.empty()) {
      res.set_content("", content_type);
      return;
    }
    // The providers are called repeatedly for one response, so the flag lives in shared storage.
    // It makes the stall happen once per response, not once per call.
    auto stalled = std::make_shared<bool>(false);
    // The chunked provider is given no length. It asks for everything left from `offset` and ends
    // the stream with sink.done() once the whole body is out.
    if (reply->chunked) {
      res.set_chunked_content_provider(
          content_type, [this, reply, stalled](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= reply->body.size()) {
              sink.done();
              return true;
            }
            return send_piece(*reply, *stalled, offset, reply->body.size() - offset, sink);
          });
      return;
    }
    // The fixed-length path announces the whole body size, and httplib asks for pieces by offset
    // and length.
    res.set_content_provider(
        reply->body.size(), content_type,
        [this, reply, stalled](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          return send_piece(*reply, *stalled, offset, length, sink);
        });
  }

  // Sends the next piece of the body from `offset`, honouring the reply's stall and pieces.
  bool send_piece(const Reply& reply, bool& stalled, std::size_t offset, std::size_t length,
                  httplib::DataSink& sink) {
    // The stall fires on the first call whose offset has reached stall_after. The clipping below
    // guarantees that this call starts exactly at that byte.
    if (reply.stall_after && offset >= *reply.stall_after && !stalled) {
      stalled = true;
      if (!wait(reply.stall)) return false;
    }
    // Each call sends at most 1 MiB, then at most one piece, then stops at the stall point.
    // Example: a 10-byte body with piece_size 4 and stall_after 6 is sent as bytes 0–4 and 4–6,
    // then the stall, then 6–10.
    std::size_t end = offset + std::min<std::size_t>(length, 1 << 20);
    if (reply.piece_size > 0) end = std::min(end, offset + reply.piece_size);
    if (reply.stall_after && offset < *reply.stall_after) end = std::min(end, *reply.stall_after);
    if (!sink.write(reply.body.data() + offset, end - offset)) return false;
    // The pause is taken only between pieces, never after the last. Ending it early through
    // stopping makes the provider return false, which aborts the response.
    if (reply.piece_size > 0 && end < reply.body.size() && reply.piece_pause.count() > 0) {
      return wait(reply.piece_pause);
    }
    return true;
  }

  void start() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      handle(req, res);
    };
    const std::string any = ".*";
    server->Get(any, handler);
    server->Post(any, handler);
    server->Put(any, handler);
    server->Delete(any, handler);
    server->Patch(any, handler);
    server->set_keep_alive_max_count(1);
    port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("test HTTP server: cannot bind 127.0.0.1");
    // The loop waits for at most about five seconds and then carries on even if the server never
    // reported running.
    thread = std::thread([this] { server->listen_after_bind(); });
    // A stop before the accept loop runs would be lost, so wait for it (bounded).
    for (int i = 0; i < 5000 && !server->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<httplib::Server>();
  impl_->start();
}

// The issued key and certificate are kept in impl_->certificate, so they stay alive for the
// server's whole life.
HttpServer::HttpServer(const TestCertificateAuthority& ca, const std::string& certificate_names)
    : impl_(std::make_unique<Impl>()) {
  impl_->certificate = ca.issue_server_certificate(certificate_names);
  impl_->https = true;
  auto server = std::make_unique<httplib::SSLServer>(impl_->certificate->cert.get(),
                                                     impl_->certificate->key.get());
  if (!server->is_valid()) throw std::runtime_error("test HTTPS server: invalid TLS set-up");
  impl_->server = std::move(server);
  impl_->start();
}

// Stopping is set and waiters are woken first, so stalled or delayed responses finish and
// server->stop() and the join do not wait out their full durations.
HttpServer::~HttpServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int HttpServer::port() const { return impl_->port; }

std::string HttpServer::url(std::string_view path) const {
  return std::string(impl_->https ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

// The shared_ptrs are built outside the lock. Replacing a script resets its list to the first
// reply, while responses already being sent keep their own reference to the old replies.
void HttpServer::script(const std::string& path, std::vector<Reply> replies) {
  Impl::Script s;
  for (auto& r : replies) s.replies.push_back(std::make_shared<const Reply>(std::move(r)));
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[path] = std::move(s);
}

// Returns a copy, so the caller can look at it while new requests keep arriving.
std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// Matches the path without its query, so "/a?x=1" and "/a" are returned together.
std::vector<RecordedRequest> HttpServer::requests(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

}  // namespace testing_support
