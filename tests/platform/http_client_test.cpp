// The HTTP client against real loopback servers (plain and TLS with a CA made by the test).
#include "platform/http_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/support/http_server.h"
#include "tests/support/scoped_env.h"

namespace {

using namespace std::chrono_literals;
using platform::http_request;
using platform::HttpOutcome;
using platform::HttpRequest;

// A request with 10 s connect and read time-outs; every other field keeps its default unless a
// test sets it.
HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  request.connect_timeout = 10s;
  request.read_timeout = 10s;
  return request;
}

using testing_support::ScopedEnv;

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheResponse) {
  testing_support::HttpServer server;
  // A scripted list of replies for one path; once used up, its last reply is repeated.
  server.script("/echo", {{.status = 201, .body = "made", .headers = {{"X-Answer", "42"}}}});

  HttpRequest request = get(server.url("/echo?x=1"));
  request.method = "POST";
  request.headers = {{"User-Agent", "HalvexCybersecurity/1.0.2"},
                     {"Content-Type", "application/json"}};
  // 3 MiB, well past the size at which curl sends "Expect:" on its own.
  request.body = std::string(3 * 1024 * 1024, 'j');  // large enough that curl would "Expect:"
  auto response = http_request(request);

  ASSERT_EQ(response.outcome, HttpOutcome::Response) << response.error;
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.reason, "Created");
  EXPECT_TRUE(response.ok());
  EXPECT_EQ(response.body, "made");
  // Header lookup ignores case: "x-answer" finds X-Answer.
  EXPECT_EQ(response.header("x-answer"), "42");
  EXPECT_EQ(response.describe(), "HTTP 201 Created");

  auto seen = server.requests("/echo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/echo?x=1");
  EXPECT_EQ(seen[0].header("User-Agent"), "HalvexCybersecurity/1.0.2");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // The request must carry no Expect header at all.
  EXPECT_FALSE(seen[0].header("Expect"));
  EXPECT_EQ(seen[0].body, request.body);

  // A plain GET carries no body, and the scripted list repeats its last reply.
  auto again = http_request(get(server.url("/echo")));
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(server.requests("/echo").at(1).method, "GET");
  EXPECT_TRUE(server.requests("/echo").at(1).body.empty());
}

TEST(HttpClient, ErrorStatusIsAResponseAndTransportFailuresCarryTheirText) {
  testing_support::HttpServer server;
  server.script("/gone", {{.status = 404, .body = "no such feed"}});
  auto missing = http_request(get(server.url("/gone")));
  EXPECT_EQ(missing.outcome, HttpOutcome::Response);
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.body, "no such feed");
  EXPECT_EQ(missing.describe(), "HTTP 404 Not Found");

  // A server made and destroyed at once, leaving a URL whose port has nothing listening.
  std::string closed_url;
  {
    testing_support::HttpServer gone;
    closed_url = gone.url("/feed");
  }
  auto refused = http_request(get(closed_url));
  EXPECT_EQ(refused.outcome, HttpOutcome::TransportFailure);
  EXPECT_EQ(refused.status, 0);
  // "onnect" matches the error text whether it says "connect" or "Connect".
  EXPECT_NE(refused.error.find("onnect"), std::string::npos) << refused.error;
  // For a transport failure, describe returns the error text itself.
  EXPECT_EQ(refused.describe(), refused.error);

  // A file URL is refused as a transport failure with no body.
  auto bad_scheme = http_request(get("file:///etc/passwd"));
  EXPECT_EQ(bad_scheme.outcome, HttpOutcome::TransportFailure);
  EXPECT_TRUE(bad_scheme.body.empty());
}

TEST(HttpClient, BodyCapStopsAtTheFirstByteOverIt) {
  testing_support::HttpServer server;
  const std::string body(1000, 'x');
  server.script("/sized", {{.body = body}});
  server.script("/chunked", {{.body = body, .chunked = true}});

  struct Case {
    const char* path;
    std::size_t cap;
    HttpOutcome outcome;
  };
  // 1000 bytes fit a cap of 1000 and fail at 999, whether the length is sent up front or the body
  // is chunked; a cap of 0 also fails a chunked body.
  for (const Case& c : std::vector<Case>{{"/sized", 1000, HttpOutcome::Response},
                                         {"/sized", 999, HttpOutcome::TooLarge},
                                         {"/chunked", 1000, HttpOutcome::Response},
                                         {"/chunked", 999, HttpOutcome::TooLarge},
                                         {"/chunked", 0, HttpOutcome::TooLarge}}) {
    SCOPED_TRACE(std::string(c.path) + " cap " + std::to_string(c.cap));
    HttpRequest request = get(server.url(c.path));
    request.max_body_bytes = c.cap;
    auto response = http_request(request);
    EXPECT_EQ(response.outcome, c.outcome) << response.error;
    if (c.outcome == HttpOutcome::Response) {
      EXPECT_EQ(response.body, body);
    } else {
      // A body over the cap is dropped entirely: empty body, body_size 0.
      EXPECT_TRUE(response.body.empty());
      EXPECT_EQ(response.body_size, 0u);
      EXPECT_NE(response.error.find("exceeds"), std::string::npos) << response.error;
    }
  }
}

TEST(HttpClient, ReadTimeOutIsPerSilenceAndTotalTimeOutIsForTheWhole) {
  testing_support::HttpServer server;
  const std::string body(4000, 'b');
  // "/stall" goes silent for 60 s after 1000 bytes, "/silent" waits 60 s before answering, and
  // "/trickle" sends 4000 bytes as eight 500-byte pieces 300 ms apart.
  server.script("/stall", {{.body = body, .stall_after = 1000, .stall = 60s}});
  server.script("/silent", {{.body = body, .delay = 60s}});
  server.script("/trickle", {{.body = body, .piece_size = 500, .piece_pause = 300ms}});

  for (const char* path : {"/stall", "/silent"}) {
    SCOPED_TRACE(path);
    HttpRequest request = get(server.url(path));
    request.read_timeout = 1s;
    auto started = std::chrono::steady_clock::now();
    auto response = http_request(request);
    EXPECT_EQ(response.outcome, HttpOutcome::TransportFailure);
    EXPECT_NE(response.error.find("timed out"), std::string::npos) << response.error;
    // Far below the 60 s stalls, so the 1 s read time-out must have ended the transfer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  }

  // Eight pieces 300 ms apart: never a second of silence, so the read time-out does not end it,
  // while a total limit below the whole transfer does.
  HttpRequest slow = get(server.url("/trickle"));
  slow.read_timeout = 2s;
  auto complete = http_request(slow);
  ASSERT_EQ(complete.outcome, HttpOutcome::Response) << complete.error;
  EXPECT_EQ(complete.body, body);

  // Seven 300 ms pauses between eight pieces take at least 2.1 s, more than the 800 ms total, so
  // the transfer is cut.
  slow.total_timeout = 800ms;
  auto cut = http_request(slow);
  EXPECT_EQ(cut.outcome, HttpOutcome::TransportFailure);
  // A transfer cut by the total time-out leaves no partial body.
  EXPECT_TRUE(cut.body.empty());
}

TEST(HttpClient, FollowsRedirectsButNotInALoop) {
  testing_support::HttpServer server;
  server.script("/old", {testing_support::Reply::redirect("/new", 301)});
  server.script("/new", {{.body = "moved here"}});
  server.script("/loop", {testing_support::Reply::redirect("/loop")});

  auto moved = http_request(get(server.url("/old")));
  ASSERT_EQ(moved.outcome, HttpOutcome::Response) << moved.error;
  EXPECT_EQ(moved.body, "moved here");
  EXPECT_EQ(moved.final_url, server.url("/new"));

  // The loop must end with a redirect error; at most 11 requests to "/loop" means the first one
  // plus ten follows.
  auto loop = http_request(get(server.url("/loop")));
  EXPECT_EQ(loop.outcome, HttpOutcome::TransportFailure);
  EXPECT_NE(loop.error.find("edirect"), std::string::npos) << loop.error;
  EXPECT_LE(server.requests("/loop").size(), 11u);
}

// A credential is for the host it was addressed to: a redirect elsewhere is not followed, and the
// 3xx comes back as the answer. Without one, the redirect is followed as usual.
TEST(HttpClient, ARequestWithACredentialFollowsNoRedirect) {
  testing_support::HttpServer elsewhere;
  elsewhere.script("/landing", {{.body = "caught"}});
  testing_support::HttpServer api;
  api.script("/call", {testing_support::Reply::redirect(elsewhere.url("/landing"), 307)});

  struct Case {
    std::vector<platform::HttpHeader> headers;
    int max_redirects;
    bool followed;
  };
  // Header names match regardless of case; a User-Agent alone with max_redirects 0 also gets the
  // 307 back, and only the last case is followed.
  const std::vector<Case> cases = {
      {{{"X-Device-Token", "tok-9"}}, 10, false},
      {{{"x-device-token", "tok-9"}}, 10, false},
      {{{"Authorization", "Bearer tok-9"}}, 10, false},
      {{{"Cookie", "session=tok-9"}}, 10, false},
      {{{"X-Api-Token", "tok-9"}}, 10, false},
      {{{"User-Agent", "HalvexCybersecurity/1.0.2"}}, 0, false},
      {{{"User-Agent", "HalvexCybersecurity/1.0.2"}}, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers[0].name + " / " + std::to_string(c.max_redirects));
    // Counted first, so each case checks only its own requests to the other server.
    const auto before = elsewhere.requests().size();
    HttpRequest request = get(api.url("/call"));
    request.method = "POST";
    request.body = "{}";
    request.headers = c.headers;
    request.max_redirects = c.max_redirects;
    auto response = http_request(request);
    ASSERT_EQ(response.outcome, HttpOutcome::Response) << response.error;
    if (c.followed) {
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(elsewhere.requests().size(), before + 1);
      continue;
    }
    EXPECT_EQ(response.status, 307);
    EXPECT_FALSE(response.ok());
    EXPECT_EQ(response.describe(), "HTTP 307 Temporary Redirect");
    EXPECT_EQ(response.header("Location"), elsewhere.url("/landing"));
    // A redirect not followed leaves final_url at the address first asked.
    EXPECT_EQ(response.final_url, api.url("/call"));
    EXPECT_EQ(elsewhere.requests().size(), before) << "the credential went elsewhere";
  }
}

// A cancelled transfer ends within about a second, whatever the server does, while waiting for
// the answer or in the middle of its body.
TEST(HttpClient, CancelEndsATransferAtOnce) {
  testing_support::HttpServer server;
  server.script("/held", {{.status = 200, .body = "late", .delay = 60s}});
  server.script(
      "/stalled",
      {{.status = 200, .body = std::string(4096, 's'), .stall_after = 100, .stall = 60s}});
  for (const char* path : {"/held", "/stalled"}) {
    SCOPED_TRACE(path);
    std::atomic<bool> stop{false};
    HttpRequest request = get(server.url(path));
    request.read_timeout = 50s;
    // The client calls this while waiting, so a cancelled request does not have to wait for the 50
    // s read time-out.
    request.cancel = [&] { return stop.load(); };
    // Waits up to five seconds for the server to see the request, then 200 ms more, so the cancel
    // comes while the server holds the reply or stalls mid-body.
    std::thread canceller([&] {
      for (int i = 0; i < 500 && server.requests(path).empty(); ++i)
        std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(200ms);
      stop = true;
    });
    const auto started = std::chrono::steady_clock::now();
    auto response = http_request(request);
    const auto took = std::chrono::steady_clock::now() - started;
    canceller.join();
    EXPECT_EQ(response.outcome, HttpOutcome::TransportFailure);
    EXPECT_TRUE(response.cancelled);
    EXPECT_EQ(response.error, "request cancelled");
    EXPECT_TRUE(response.body.empty());
    EXPECT_LT(took, 20s) << "not left to the read time-out";
  }

  // A request that is never cancelled is not disturbed by the question.
  server.script("/quick", {{.body = "fine"}});
  HttpRequest quick = get(server.url("/quick"));
  int asked = 0;
  // Counts each question while always answering "not cancelled".
  quick.cancel = [&] { return ++asked < 0; };
  auto response = http_request(quick);
  EXPECT_TRUE(response.ok()) << response.error;
  EXPECT_FALSE(response.cancelled);
  EXPECT_EQ(response.body, "fine");
}

TEST(HttpClient, TlsIsVerifiedAgainstTheCasTheEnvironmentNames) {
  testing_support::TestCertificateAuthority ca;
  testing_support::HttpServer tls(ca);
  testing_support::HttpServer plain;
  testing_support::HttpServer wrong_name(ca, "DNS:feeds.invalid");
  tls.script("/feed", {{.body = "secure"}});
  tls.script("/to-http", {testing_support::Reply::redirect(plain.url("/feed"))});
  tls.script("/to-https", {testing_support::Reply::redirect(tls.url("/feed"))});
  plain.script("/feed", {{.body = "in the clear"}});
  wrong_name.script("/feed", {{.body = "whoever"}});

  {
    // std::nullopt unsets the variable, so the test CA is not trusted and the handshake fails on
    // the certificate.
    ScopedEnv file("SSL_CERT_FILE", std::nullopt);
    ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
    auto untrusted = http_request(get(tls.url("/feed")));
    EXPECT_EQ(untrusted.outcome, HttpOutcome::TransportFailure);
    EXPECT_NE(untrusted.error.find("certificate"), std::string::npos) << untrusted.error;
  }
  {
    // The CA is named through a certificate directory here, through a single file below.
    ScopedEnv dir("SSL_CERT_DIR", ca.cert_dir().string());
    ScopedEnv file("SSL_CERT_FILE", std::nullopt);
    auto trusted = http_request(get(tls.url("/feed")));
    ASSERT_EQ(trusted.outcome, HttpOutcome::Response) << trusted.error;
    EXPECT_EQ(trusted.body, "secure");
  }

  ScopedEnv file("SSL_CERT_FILE", ca.pem_path().string());
  auto trusted = http_request(get(tls.url("/feed")));
  ASSERT_EQ(trusted.outcome, HttpOutcome::Response) << trusted.error;
  EXPECT_EQ(trusted.body, "secure");

  auto mismatch = http_request(get(wrong_name.url("/feed")));
  EXPECT_EQ(mismatch.outcome, HttpOutcome::TransportFailure);
  // A certificate for another name fails the handshake before any request reaches the server.
  EXPECT_TRUE(wrong_name.requests().empty());

  auto https_to_https = http_request(get(tls.url("/to-https")));
  EXPECT_EQ(https_to_https.outcome, HttpOutcome::Response) << https_to_https.error;
  EXPECT_EQ(https_to_https.body, "secure");

  // An HTTPS redirect to plain HTTP is refused, and the plain server is never reached.
  auto downgrade = http_request(get(tls.url("/to-http")));
  EXPECT_EQ(downgrade.outcome, HttpOutcome::TransportFailure);
  EXPECT_TRUE(plain.requests().empty());
}

TEST(HttpClient, StreamsTheBodyIntoAFileAndRemovesItOnFailure) {
  testing_support::HttpServer server;
  const std::string body(200000, 'f');
  server.script("/file", {{.body = body}});
  // A directory named after the process id, so parallel runs do not share files.
  auto dir = std::filesystem::temp_directory_path() / ("halvex-http-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  HttpRequest request = get(server.url("/file"));
  request.body_file = dir / "download.new";
  auto response = http_request(request);
  ASSERT_EQ(response.outcome, HttpOutcome::Response) << response.error;
  // With body_file set, the body goes only to the file; body_size still counts its bytes.
  EXPECT_TRUE(response.body.empty());
  EXPECT_EQ(response.body_size, body.size());
  std::ifstream in(*request.body_file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);
  struct stat st {};
  ASSERT_EQ(::stat(request.body_file->c_str(), &st), 0);
  // The downloaded file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // One byte under the body size: TooLarge, and the partly written file is removed.
  request.max_body_bytes = body.size() - 1;
  auto too_large = http_request(request);
  EXPECT_EQ(too_large.outcome, HttpOutcome::TooLarge);
  EXPECT_FALSE(std::filesystem::exists(*request.body_file));

  // A parent directory that does not exist gives a transport failure whose error says "cannot
  // write".
  request.body_file = dir / "no-such-dir" / "download.new";
  auto unwritable = http_request(request);
  EXPECT_EQ(unwritable.outcome, HttpOutcome::TransportFailure);
  EXPECT_NE(unwritable.error.find("cannot write"), std::string::npos);
  std::filesystem::remove_all(dir);
}

// Eight threads, five TLS requests each; all 40 must return their own path's body.
TEST(HttpClient, ManyThreadsAtOnce) {
  testing_support::TestCertificateAuthority ca;
  testing_support::HttpServer server(ca);
  ScopedEnv file("SSL_CERT_FILE", ca.pem_path().string());
  for (int i = 0; i < 8; ++i) {
    server.script("/t" + std::to_string(i), {{.body = "body " + std::to_string(i)}});
  }
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        auto response = http_request(get(server.url("/t" + std::to_string(i))));
        if (response.ok() && response.body == "body " + std::to_string(i)) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
}

}  // namespace
