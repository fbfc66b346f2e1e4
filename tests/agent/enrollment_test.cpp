// Enrolment against a loopback cloud service: the activation code's form on the wire, every
// answer of the activation call through the real binary, the device authorisation flow with its
// polls, and the rewrite of the agent settings file.
#include "agent/enrollment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agent/config.h"
#include "common/settings_file.h"
#include "platform/system_info.h"
#include "tests/support/agent_process.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// A loopback port that nothing listens on.
int closed_port() {
  // The server lives only for this call, so the port it was given is closed again by the time the
  // caller connects to it.
  testing_support::HttpServer server;
  return server.port();
}

// Masking with 07777 drops the file-type bits, so a regular file created with 0600 compares equal
// to 0600 rather than to 0100600. If stat fails, a non-fatal failure is recorded and the zeroed
// struct makes the result 0.
mode_t file_mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Whether `text` ends with the five enrolment lines, the activation time being a Unix time with
// its fraction.
::testing::AssertionResult ends_with_enrolment(const std::string& text, const std::string& token,
                                               const std::string& api_url,
                                               const std::string& device_id,
                                               const std::string& tenant_id) {
  // The five keys must appear in exactly this order, each on its own line. Only the activation
  // time's value is left open for the check below.
  const std::string head = "HALVEX_DEVICE_TOKEN=" + token + "\nHALVEX_API_URL=" + api_url +
                           "\nHALVEX_DEVICE_ID=" + device_id + "\nHALVEX_TENANT_ID=" + tenant_id +
                           "\nHALVEX_ACTIVATED_AT=";
  // rfind finds the last copy of the block, so an older enrolment earlier in the text cannot
  // satisfy the check in its place.
  const auto at = text.rfind(head);
  if (at == std::string::npos) return ::testing::AssertionFailure() << "no enrolment in\n" << text;
  // Everything after the block is taken, up to the end of the text. Any line that follows the
  // activation time would therefore put a second '\n' inside the value and fail the digit test.
  const std::string time = text.substr(at + head.size());
  const auto dot = time.find('.');
  // Passing requires ten integer digits, a dot, at least one fractional digit and a final newline.
  // For example, "1700000000.25\n" has its dot at index 10 and a size of 14. The shortest text
  // that passes is 13 characters, which is why the size must be greater than 12.
  const bool digits = dot == 10 && time.size() > 12 && time.back() == '\n' &&
                      std::all_of(time.begin(), time.end() - 1, [](char c) {
                        return std::isdigit(static_cast<unsigned char>(c)) || c == '.';
                      });
  if (!digits) return ::testing::AssertionFailure() << "activation time '" << time << "'";
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------------------------
// The activation code as it reaches the service.

TEST(Activate, SendsTheNormalisedCode) {
  struct Case {
    std::string given, sent;
  };
  const std::vector<Case> cases = {
      {"abc-123", "ABC-123"},      // three letters, hyphen, three digits
      {"abc def", "ABC-def"},      // six lower-case letters: the last three stay lower-case
      {"  x7k 9qz\t", "X7K-9qz"},  // surrounding white space goes
      {"ab_c-1 2.3", "ABC-123"},   // any separators between six letters and digits
      {"abcd1234", "ABCD1234"},    // eight characters: upper-cased in full
      {" ab-c12 ", "AB-C12"},      // five left after cleaning: trimmed, separators kept
      {"a1b2c3d", "A1B2C3D"},      // seven
      {"---", "---"},              // nothing left at all
      {"ABC-DEF", "ABC-DEF"},
  };
  testing_support::HttpServer server;
  // A 404 makes every activation fail, so the test can inspect the request bodies without any
  // settings file being written.
  server.script("/api/v1/activate", {{.status = 404}});
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    // The helper's result must match what the request body below carries, so both are checked
    // against the same expected text.
    EXPECT_EQ(agent::normalize_activation_code(c.given), c.sent);
    agent::AgentConfig config;
    config.api_url = server.url("/");
    std::ostringstream out;
    EXPECT_EQ(
        agent::activate(c.given, config, "agent", {.out = &out, .settings_file = dir / ".env"}), 1);
    auto seen = server.requests("/api/v1/activate");
    ASSERT_FALSE(seen.empty());
    // The body is compared as exact text, including the space after the colon, not as parsed JSON.
    EXPECT_EQ(seen.back().body, "{\"code\": \"" + c.sent + "\"}");
    EXPECT_EQ(seen.back().method, "POST");
    EXPECT_EQ(seen.back().header("Content-Type"), "application/json");
    EXPECT_EQ(seen.back().header("User-Agent"), "HalvexCybersecurity/1.0.2");
    // Before enrolment there is no device token, so no request may carry the token header.
    EXPECT_FALSE(seen.back().header("X-Device-Token"));
  }
  // No case wrote the file, because each of them ended in failure.
  EXPECT_FALSE(fs::exists(dir / ".env"));
}

// ---------------------------------------------------------------------------------------------
// Every answer of the activation call, through the real binary.

class ActivateCommand : public ::testing::Test {
 protected:
  // Runs the real agent binary with --activate. HOME points at the fixture's temporary directory
  // and HALVEX_API_URL is the only extra environment variable. It returns the exit status and what
  // the agent printed.
  std::pair<int, std::string> run(const std::string& api_url, const std::string& code = "abc-123") {
    testing_support::AgentProcess::Options options;
    options.home = home_.path();
    options.args = {"--activate", code};
    options.env = {{"HALVEX_API_URL", api_url}};
    return testing_support::run_agent(options);
  }
  // The settings file the binary writes lives under the temporary home.
  fs::path env_file() const { return home_.path() / ".halvexcybersecurity" / ".env"; }

  // gtest builds a new fixture for each test, so each test starts with an empty home directory.
  TempDir home_;
};

TEST_F(ActivateCommand, PrintsOneLinePerAnswerAndExitsWithOne) {
  struct Case {
    std::string name;
    testing_support::Reply reply;
    std::string printed;
  };
  // For answers other than 404, 410, 409 and 429, the agent prints the "detail" field if the body
  // is a JSON object. If the object has no detail, the text after the colon is empty, and if the
  // body is not an object, the HTTP reason phrase is shown instead. A 200 answer without a
  // non-empty token string is also a failure. So is a token containing a line break, which would
  // otherwise inject extra settings lines.
  const std::vector<Case> cases = {
      {"not found",
       {.status = 404, .body = R"({"detail": "x"})"},
       "Activation code not found. Check the code and try again.\n"},
      {"expired",
       {.status = 410},
       "Activation code expired. Generate a new one from your dashboard.\n"},
      {"used", {.status = 409}, "This activation code has already been used.\n"},
      {"too many", {.status = 429}, "Too many activation attempts. Please wait a few minutes.\n"},
      {"other status with detail",
       {.status = 500, .body = R"({"detail": "database down"})"},
       "Activation failed (HTTP 500): database down\n"},
      {"object without detail",
       {.status = 400, .body = R"({"error": "bad"})"},
       "Activation failed (HTTP 400): \n"},
      {"body not an object: reason phrase",
       {.status = 503, .body = "<html>busy</html>"},
       "Activation failed (HTTP 503): Service Unavailable\n"},
      {"detail without token",
       {.status = 200, .body = R"({"detail": "Code revoked"})"},
       "Activation failed: Code revoked\n"},
      {"no token",
       {.status = 200, .body = R"({"device_id": "d"})"},
       "Activation failed: No token returned\n"},
      {"empty token",
       {.status = 200, .body = R"({"device_token": ""})"},
       "Activation failed: No token returned\n"},
      {"answer not JSON",
       {.status = 200, .body = "device_token=abc"},
       "Activation failed: the service's answer (HTTP 200) is not a JSON object\n"},
      {"token that would add lines to the settings file",
       {.status = 200, .body = R"({"device_token": "t\nHALVEX_API_URL=http://elsewhere"})"},
       "Activation failed: HALVEX_DEVICE_TOKEN holds a line break or a NUL byte\n"},
  };
  testing_support::HttpServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is scripted again before each run, so each case's run receives that case's answer.
    server.script("/api/v1/activate", {c.reply});
    auto [status, out] = run(server.url("/"));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, c.printed);
    // All the cases share one home directory, so this also shows that no earlier case left a file
    // behind.
    EXPECT_FALSE(fs::exists(env_file()));
  }
}

// The activation code is a credential: a redirect is the answer, never followed with the code.
TEST_F(ActivateCommand, FollowsNoRedirect) {
  testing_support::HttpServer server;
  // A 307 keeps the method and the body, so following it would send the activation code to the new
  // location.
  server.script("/api/v1/activate", {testing_support::Reply::redirect("/elsewhere", 307)});
  server.script("/elsewhere", {{.status = 200, .body = R"({"device_token": "tk"})"}});
  auto [status, out] = run(server.url("/"));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "Activation failed: the service's answer (HTTP 307) is not a JSON object\n");
  // No request reached the redirect target, which shows the redirect was not followed.
  EXPECT_TRUE(server.requests("/elsewhere").empty());
  EXPECT_FALSE(fs::exists(env_file()));
}

TEST_F(ActivateCommand, UnreachableService) {
  auto [status, out] = run("http://127.0.0.1:" + std::to_string(closed_port()));
  EXPECT_EQ(status, 1);
  const std::string prefix = "Cannot reach HalvexCybersecurity cloud: ";
  // The character right after the prefix must not be a newline, which means the transport's error
  // text is not empty.
  EXPECT_TRUE(out.starts_with(prefix) && out[prefix.size()] != '\n') << out;
  EXPECT_TRUE(out.ends_with("\nCheck your internet connection and try again.\n")) << out;
  // Exactly two lines are printed: the error and the advice.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

// The token comes back in the answer, so a URL that would carry it in the clear is refused before
// any request. The address is loopback in fact but not in a form the transport rule accepts, so
// a wrong acceptance shows up on the test's own server.
TEST_F(ActivateCommand, RefusesAnUnencryptedServiceElsewhere) {
  testing_support::HttpServer server;
  server.script("/api/v1/activate", {{.status = 200, .body = R"({"device_token": "tk"})"}});
  // The address is an IPv4-mapped IPv6 address.
  const std::string url = "http://[::ffff:127.0.0.1]:" + std::to_string(server.port());
  auto [status, out] = run(url);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "Refusing to enrol over HALVEX_API_URL " + url +
                     ": the device token would travel unencrypted (use https, or http to a "
                     "loopback address)\n");
  // requests() without a path lists every request the server received, so the refusal happened
  // before any connection was made.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(env_file()));
}

TEST_F(ActivateCommand, StoresTheTokenAndTheIdentity) {
  struct Case {
    std::string name, body, token, device_id, tenant_id;
  };
  const std::vector<Case> cases = {
      {"full answer",
       R"({"device_token": "tok-full-7f3a", "device_id": "dev-9", "tenant_id": "ten-1", "x": 1})",
       "tok-full-7f3a", "dev-9", "ten-1"},
      {"numeric ids",
       R"({"device_token": "tok-num-7f3a", "device_id": 9007199254740993, "tenant_id": -42})",
       "tok-num-7f3a", "9007199254740993", "-42"},
      {"ids of other types",
       R"({"device_token": "tok-odd-7f3a", "device_id": [1], "tenant_id": {}})", "tok-odd-7f3a",
       platform::host_name(), ""},
      {"token only", R"({"device_token": "tok-only-7f3a"})", "tok-only-7f3a", platform::host_name(),
       ""},
  };
  testing_support::HttpServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.script("/api/v1/activate", {{.status = 200, .body = c.body}});
    // The several trailing slashes are removed before the URL is stored, as the check below
    // against server.url("") shows.
    auto [status, out] = run(server.url("///"));
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out, "Activated successfully!\n  Token saved to " + env_file().string() +
                       "\n\nStart monitoring: " + HALVEX_AGENT_BINARY + "\n");
    const std::string& token = c.token;
    const std::string text = read_file(env_file());
    // The home directory is reused across cases. Starting with the token line shows that each
    // rewrite removed the previous case's entries instead of stacking new ones after them.
    EXPECT_TRUE(text.starts_with("HALVEX_DEVICE_TOKEN=")) << text;  // nothing before the entries
    EXPECT_TRUE(ends_with_enrolment(text, token, server.url(""), c.device_id, c.tenant_id));
    EXPECT_EQ(file_mode(env_file()), 0600);
    // The token itself never appears in the printed output.
    EXPECT_EQ(out.find(token), std::string::npos);
  }
  // The next start reads the token: the report says so.
  auto [status, report] =
      testing_support::run_agent({.home = home_.path(), .args = {"--status"}, .env = {}});
  EXPECT_EQ(status, 0);
  EXPECT_NE(report.find("  Token:     configured\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("tok-only-7f3a"), std::string::npos);
}

// Re-enrolment over a settings file written with CR line ends (as old Mac editors save it): the
// old token and API URL are gone, and the next start reads the new ones.
TEST_F(ActivateCommand, ReplacesTheOldEnrolmentInAFileWithCarriageReturns) {
  testing_support::HttpServer server;
  server.script("/api/v1/activate",
                {{.status = 200, .body = R"({"device_token": "tok-new-51c2", "device_id": 7})"}});
  struct Case {
    std::string name, line_end;
  };
  for (const Case& c : std::vector<Case>{{"CR", "\r"}, {"CR LF", "\r\n"}}) {
    SCOPED_TRACE(c.name);
    const std::string& e = c.line_end;
    // The file mixes a comment, the old enrolment entries and one unrelated setting, all ending in
    // the line end being tested.
    write_file(env_file(), "# mine" + e + "HALVEX_DEVICE_TOKEN=tok-old-0000" + e +
                               "HALVEX_API_URL=http://127.0.0.1:1" + e + "HALVEX_DEVICE_ID=old" +
                               e + "HALVEX_SCAN_INTERVAL=90" + e);
    auto [status, out] = run(server.url("/"));
    ASSERT_EQ(status, 0) << out;
    const std::string text = read_file(env_file());
    EXPECT_EQ(text.find("tok-old"), std::string::npos) << text;
    // The trailing newline pins the check to port 1 alone, so a new URL whose port happens to
    // start with 1 does not match.
    EXPECT_EQ(text.find("127.0.0.1:1\n"), std::string::npos) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
    // Unrelated lines keep their order and come first, and the new enrolment block is appended
    // after them.
    EXPECT_TRUE(text.starts_with("# mine\nHALVEX_SCAN_INTERVAL=90\nHALVEX_DEVICE_TOKEN=")) << text;
    EXPECT_TRUE(ends_with_enrolment(text, "tok-new-51c2", server.url(""), "7", ""));

    // What the next start reads: one token, the new one, and the new API URL.
    std::vector<std::string> tokens, urls;
    // The shared settings parser stands in for what the agent reads on its next start. Each key
    // must appear exactly once.
    for (const auto& entry : common::parse_settings(text)) {
      if (entry.key == "HALVEX_DEVICE_TOKEN") tokens.push_back(entry.value);
      if (entry.key == "HALVEX_API_URL") urls.push_back(entry.value);
    }
    EXPECT_EQ(tokens, std::vector<std::string>{"tok-new-51c2"});
    EXPECT_EQ(urls, std::vector<std::string>{server.url("")});
  }
}

// ---------------------------------------------------------------------------------------------
// The device authorisation flow, in this process with short pauses.

class DeviceFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // A 200 reply with an empty JSON object is enough for registration to succeed.
    server_.script("/api/v1/auth/device/request", {{.status = 200, .body = "{}"}});
    config_.api_url = server_.url("/");
    // A device id is set in advance so tests can show that approval replaces it.
    config_.device_id = "configured-id";
  }

  bool run(int max_polls = 10) {
    agent::DeviceFlowOptions options;
    options.max_polls = max_polls;
    options.poll_pause = 10ms;
    // Instead of launching anything, the opener only records the URLs it is asked to open.
    options.open_browser = [this](const std::string& url) { opened_.push_back(url); };
    options.io = {.out = &out_, .settings_file = dir_ / "home" / ".env"};
    return agent::device_auth_flow(config_, options);
  }

  // The flow generates the device code itself, so the tests recover it from the first registration
  // body. An empty string is returned if there was no registration.
  std::string device_code() const {
    auto seen = server_.requests("/api/v1/auth/device/request");
    if (seen.empty()) return {};
    return nlohmann::json::parse(seen[0].body).value("device_code", "");
  }

  // This is the expected output up to the waiting line. One dot per poll follows it.
  std::string dialogue() const {
    return "\nOpening browser for authentication...\nIf the browser doesn't open, visit:\n  " +
           agent::DASHBOARD_URL() + "/auth/device?code=" + device_code() +
           "\n\nWaiting for approval";
  }

  testing_support::HttpServer server_;
  TempDir dir_;
  agent::AgentConfig config_;
  std::ostringstream out_;
  std::vector<std::string> opened_;
};

TEST_F(DeviceFlow, ApprovedAfterTwoPendingPolls) {
  server_.script(
      "/api/v1/auth/device/poll",
      {{.status = 200, .body = R"({"status": "pending"})"},
       {.status = 200, .body = R"({"status": "pending"})"},
       {.status = 200,
        .body = R"({"status": "approved", "device_token": "tok-dev-51c0", "tenant_id": "t-7"})"}});
  // A file that already exists with its own lines and a 0644 mode checks both that those lines are
  // kept and that the mode is tightened.
  write_file(dir_ / "home" / ".env", "# mine\nHALVEX_LOG_LEVEL=debug\n");
  ::chmod((dir_ / "home" / ".env").c_str(), 0644);

  ASSERT_TRUE(run());

  // Registration: a fresh 32-digit code, the host and the platform, in that order.
  auto registration = server_.requests("/api/v1/auth/device/request");
  ASSERT_EQ(registration.size(), 1u);
  const std::string code = device_code();
  EXPECT_EQ(code.size(), 32u);
  // The code must be exactly 32 lowercase hexadecimal characters.
  EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos) << code;
  EXPECT_EQ(registration[0].body, "{\"device_code\": \"" + code + "\", \"hostname\": \"" +
                                      platform::host_name() + "\", \"platform\": \"" +
                                      platform::os_name() + "\"}");
  EXPECT_EQ(registration[0].header("User-Agent"), "HalvexCybersecurity/1.0.2");
  EXPECT_FALSE(registration[0].header("X-Device-Token"));

  auto polls = server_.requests("/api/v1/auth/device/poll");
  // Two pending polls and the approving one make three. Polling stops at approval.
  ASSERT_EQ(polls.size(), 3u);
  for (const auto& poll : polls) EXPECT_EQ(poll.body, "{\"device_code\": \"" + code + "\"}");

  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], agent::DASHBOARD_URL() + "/auth/device?code=" + code);
  // The three dots after the waiting line are one per poll.
  EXPECT_EQ(out_.str(), dialogue() + "...\n\nDevice authorized!\n  Token saved to " +
                            (dir_ / "home" / ".env").string() + "\n\nStarting monitoring...\n\n");

  const std::string text = read_file(dir_ / "home" / ".env");
  ASSERT_TRUE(text.starts_with("# mine\nHALVEX_LOG_LEVEL=debug\n")) << text;
  // "# mine\n" is 7 characters and "HALVEX_LOG_LEVEL=debug\n" is 23, so the enrolment block starts
  // at offset 30, right after the kept lines.
  EXPECT_TRUE(text.substr(30).starts_with("HALVEX_DEVICE_TOKEN=")) << text;
  EXPECT_TRUE(
      ends_with_enrolment(text, "tok-dev-51c0", server_.url(""), platform::host_name(), "t-7"));
  EXPECT_EQ(file_mode(dir_ / "home" / ".env"), 0600);

  EXPECT_EQ(config_.device_token, "tok-dev-51c0");
  // The approval carried no device id, so the host name replaces the configured one.
  EXPECT_EQ(config_.device_id, platform::host_name());
  EXPECT_EQ(config_.tenant_id, "t-7");
}

TEST_F(DeviceFlow, PollOutcomes) {
  const testing_support::Reply approved{.status = 200,
                                        .body = R"({"status": "approved", "device_token": "tk"})"};
  const testing_support::Reply pending{.status = 200, .body = R"({"status": "pending"})"};
  struct Case {
    std::string name;
    std::vector<testing_support::Reply> polls;
    int max_polls;
    bool enrolled;
    std::size_t polls_made;
    std::string ending;
  };
  const std::string timed_out =
      "\n\nAuthorization timed out (5 minutes). Run the agent again to retry.\n";
  // A 410 ends polling at once, even when its body says approved. Approvals whose token is
  // missing, empty or not a string are ignored. Error statuses, non-JSON bodies, arrays and an
  // upper-case status each use up one poll and add one dot. An approval whose tenant holds a line
  // break is not stored, and the next clean approval succeeds.
  const std::vector<Case> cases = {
      {"expired on the first poll",
       {{.status = 410}, approved},
       10,
       false,
       1,
       ".\n\nDevice code expired. Run the agent again to retry.\n"},
      {"expired later",
       {pending, {.status = 410, .body = R"({"status": "approved"})"}},
       10,
       false,
       2,
       "..\n\nDevice code expired. Run the agent again to retry.\n"},
      {"timed out", {pending}, 3, false, 3, "..." + timed_out},
      {"approval without token is ignored",
       {{.status = 200, .body = R"({"status": "approved"})"},
        {.status = 200, .body = R"({"status": "approved", "device_token": ""})"},
        {.status = 200, .body = R"({"status": "approved", "device_token": 5})"}},
       4,
       false,
       4,
       "...." + timed_out},
      {"failures use up polls silently",
       {{.status = 500, .body = R"({"status": "approved", "device_token": "no"})"},
        {.status = 404},
        {.status = 200, .body = "not json"},
        {.status = 200, .body = "[\"approved\"]"},
        {.status = 200, .body = R"({"status": "APPROVED", "device_token": "no"})"},
        approved},
       10,
       true,
       6,
       "......\n\nDevice authorized!\n"},
      {"approval whose tenant would add lines is not stored",
       {{.status = 200,
         .body = R"({"status": "approved", "device_token": "tk", "tenant_id": "a\nb"})"},
        approved},
       10,
       true,
       2,
       "..\n\nDevice authorized!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::HttpServer server;
    // A 201 with no body still lets the flow go on to polling.
    server.script("/api/v1/auth/device/request", {{.status = 201}});
    server.script("/api/v1/auth/device/poll", c.polls);
    TempDir dir;
    agent::AgentConfig config;
    config.api_url = server.url("");
    std::ostringstream out;
    bool enrolled =
        agent::device_auth_flow(config, {.max_polls = c.max_polls,
                                         .poll_pause = 1ms,
                                         .open_browser = [](const std::string&) {},
                                         .io = {.out = &out, .settings_file = dir / ".env"}});
    EXPECT_EQ(enrolled, c.enrolled);
    EXPECT_EQ(server.requests("/api/v1/auth/device/poll").size(), c.polls_made);
    const std::string text = out.str();
    const auto waiting = text.find("Waiting for approval");
    ASSERT_NE(waiting, std::string::npos) << text;
    // "Waiting for approval" is 20 characters long, so the expected ending starts right after it.
    EXPECT_TRUE(text.substr(waiting + 20).starts_with(c.ending)) << text;
    EXPECT_EQ(fs::exists(dir / ".env"), c.enrolled);
    // The configuration gets a token only when the flow succeeded.
    EXPECT_EQ(config.device_token, c.enrolled ? "tk" : "");
    if (c.enrolled) {
      // This shows that the rejected approval's tenant never reached the configuration.
      EXPECT_EQ(config.tenant_id, "");
    }
  }
}

TEST_F(DeviceFlow, RegistrationFailureEndsAtOnce) {
  struct Case {
    std::string name;
    std::string api_url;
  };
  testing_support::HttpServer refusing;
  refusing.script("/api/v1/auth/device/request", {{.status = 500}});
  // An error status and an unreachable service both produce the same single line.
  const std::vector<Case> cases = {
      {"error status", refusing.url("/")},
      {"unreachable", "http://127.0.0.1:" + std::to_string(closed_port())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_.api_url = c.api_url;
    // Clearing the stream keeps each case's output separate. The list of opened URLs is never
    // cleared, so it must stay empty across both cases.
    out_.str("");
    EXPECT_FALSE(run());
    EXPECT_EQ(out_.str(), "Could not reach server. Check your internet connection.\n");
    EXPECT_TRUE(opened_.empty());
    EXPECT_TRUE(refusing.requests("/api/v1/auth/device/poll").empty());
  }
  EXPECT_EQ(config_.device_token, "");

  // Unencrypted to a host that is not loopback (in the accepted forms): nothing is sent.
  config_.api_url = "http://[::ffff:127.0.0.1]:" + std::to_string(server_.port());
  out_.str("");
  EXPECT_FALSE(run());
  EXPECT_TRUE(out_.str().starts_with("Refusing to enrol over HALVEX_API_URL ")) << out_.str();
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DeviceFlow, MissingBrowserOpenerStillShowsTheUrlAndPolls) {
  server_.script("/api/v1/auth/device/poll", {{.status = 410}});
  agent::DeviceFlowOptions options;
  options.max_polls = 2;
  options.poll_pause = 1ms;
  // An opener that throws does not end the flow. It still prints the URL and polls.
  options.open_browser = [](const std::string&) { throw std::runtime_error("no browser"); };
  options.io = {.out = &out_, .settings_file = dir_ / ".env"};
  EXPECT_FALSE(agent::device_auth_flow(config_, options));
  EXPECT_TRUE(out_.str().starts_with(dialogue())) << out_.str();
  // max_polls allows two polls, but the 410 ends the flow after the first.
  EXPECT_EQ(server_.requests("/api/v1/auth/device/poll").size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The settings-file rewrite.

TEST(SettingsRewrite, KeepsEveryOtherLineInPlace) {
  TempDir dir;
  const fs::path file = dir / ".env";
  // Lines with leading white space before the key, a vertical tab, or blanks around the key count
  // as entries for the loader, so they are removed along with the plain ones. A commented-out line
  // and a key followed by more characters instead of '=' are kept. CR LF endings become LF, and
  // the final line gets a newline added.
  write_file(file,
             "# agent settings\n"
             "HALVEX_DEVICE_TOKEN=old-1\n"
             "\n"
             "HALVEX_SCAN_INTERVAL=120\n"
             "  HALVEX_DEVICE_TOKEN=indented, still read by the loader\n"
             "\vHALVEX_API_URL = http://blanks-around-the-key\n"
             "# HALVEX_DEVICE_TOKEN=commented out\n"
             "HALVEX_DEVICE_TOKEN=old-2\n"
             "HALVEX_API_URL=http://old\n"
             "HALVEX_TENANT_ID=old\r\n"
             "HALVEX_DEVICE_ID_SUFFIX=kept: no '=' right after the key\n"
             "HALVEX_DEVICE_ID=old\n"
             "HALVEX_ACTIVATED_AT=1.0\n"
             "OTHER=x\r\n"
             "\t# tabbed comment\n"
             "last line without end");
  ::chmod(file.c_str(), 0644);
  // The trailing slashes of api_url are stripped. An empty tenant is still written as a key with
  // an empty value. 0.25 is exact in binary, so the time prints as 1700000000.25.
  agent::write_enrolment(file, {.device_token = "new-token",
                                .api_url = "https://api.example//",
                                .device_id = "host-a",
                                .tenant_id = "",
                                .activated_at = 1700000000.25});
  EXPECT_EQ(read_file(file),
            "# agent settings\n"
            "\n"
            "HALVEX_SCAN_INTERVAL=120\n"
            "# HALVEX_DEVICE_TOKEN=commented out\n"
            "HALVEX_DEVICE_ID_SUFFIX=kept: no '=' right after the key\n"
            "OTHER=x\n"
            "\t# tabbed comment\n"
            "last line without end\n"
            "HALVEX_DEVICE_TOKEN=new-token\n"
            "HALVEX_API_URL=https://api.example\n"
            "HALVEX_DEVICE_ID=host-a\n"
            "HALVEX_TENANT_ID=\n"
            "HALVEX_ACTIVATED_AT=1700000000.25\n");
  // The 0644 mode set earlier is narrowed to 0600.
  EXPECT_EQ(file_mode(file), 0600);
  // Nothing else is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // The file reads back as the new configuration: the loader takes a key's first entry.
  auto first_value = [&](std::string_view key) {
    for (const auto& entry : common::parse_settings(read_file(file))) {
      if (entry.key == key) return entry.value;
    }
    return std::string("(none)");
  };
  EXPECT_EQ(first_value("HALVEX_DEVICE_TOKEN"), "new-token");
  EXPECT_EQ(first_value("HALVEX_API_URL"), "https://api.example");
}

TEST(SettingsRewrite, NewFileUnderAPermissiveUmask) {
  TempDir dir;
  // The two parent directories do not exist yet, so the write must create them.
  const fs::path file = dir / "made" / "below" / ".env";
  // A umask of 0 would leave a new file as open as its requested mode. The umask is process-wide,
  // so it is restored right after the call.
  mode_t old = ::umask(0);
  agent::write_enrolment(file, {.device_token = "t",
                                .api_url = "u",
                                .device_id = "d",
                                .tenant_id = "x",
                                .activated_at = 2.5});
  ::umask(old);
  EXPECT_EQ(file_mode(file), 0600);
  // A time of 2.5 is written as "2.5", which shows a short form rather than fixed digits.
  EXPECT_EQ(read_file(file),
            "HALVEX_DEVICE_TOKEN=t\nHALVEX_API_URL=u\nHALVEX_DEVICE_ID=d\nHALVEX_TENANT_ID=x\n"
            "HALVEX_ACTIVATED_AT=2.5\n");
}

TEST(SettingsRewrite, RefusedValuesLeaveTheOldFileAlone) {
  TempDir dir;
  const fs::path file = dir / ".env";
  write_file(file, "HALVEX_DEVICE_TOKEN=old\n");
  // A line feed or a carriage return in any value makes the write throw before the old file is
  // touched.
  for (const char* bad : {"a\nb", "a\rb"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(agent::write_enrolment(file, {.device_token = "t",
                                               .api_url = "u",
                                               .device_id = bad,
                                               .tenant_id = "",
                                               .activated_at = 1}),
                 std::invalid_argument);
    EXPECT_EQ(read_file(file), "HALVEX_DEVICE_TOKEN=old\n");
  }
  try {
    // The length argument of 7 keeps the embedded NUL in the string. The other fields keep their
    // defaults.
    agent::write_enrolment(file, {.device_token = std::string("sec\0ret", 7), .api_url = "u"});
    ADD_FAILURE() << "a NUL byte was written";
  } catch (const std::invalid_argument& e) {
    // The error message must not repeat any part of the token.
    EXPECT_EQ(std::string(e.what()).find("sec"), std::string::npos);
  }
  // A file where the directory should be: nothing can be written below it.
  write_file(dir / "not-a-dir", "x");
  EXPECT_THROW(agent::write_enrolment(dir / "not-a-dir" / ".env", {.api_url = "u"}),
               std::exception);
}

}  // namespace
