// The heartbeat and the finding delivery against a loopback cloud service: the heartbeat body and
// its headers, the sleep before each beat, failures that never end the loop, and both delivery
// paths (the forwarder's events and the direct ingest post).
#include "agent/heartbeat.h"

#include <gtest/gtest.h>

#include "common/json_text.h"
#include "common/loop.h"
#include "platform/system_info.h"
#include "tests/support/http_server.h"
#include "tests/support/recorded_log.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using agent::network::NetworkFinding;
namespace ocsf = endpoint::ocsf;

// Runs `body` as the one task of a fresh loop until the loop has nothing left to do.
template <typename Body>
void run_loop(common::EventLoop& loop, Body body) {
  // The completion handler keeps any exception that escapes the coroutine, and run() returns once
  // the loop has no work left; rethrowing afterwards is what lets a caller such as
  // ForwarderPathStopsAtABadSeverity see the coroutine's throw through EXPECT_THROW.
  std::exception_ptr failure;
  asio::co_spawn(loop.io(), body(), [&](std::exception_ptr e) { failure = e; });
  loop.io().run();
  if (failure) std::rethrow_exception(failure);
}

// Each char is cast to unsigned char before std::tolower, because a negative char value is out of
// its range; the result is compared against the lowercase platform name in the heartbeat body.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Points a config at the loopback server and sets the token that later tests search the logs for,
// to show it is never written there; the device id "dev-7" reappears in every delivered event.
agent::AgentConfig cloud_config(const testing_support::HttpServer& server) {
  agent::AgentConfig config;
  config.api_url = server.url("//");
  config.device_token = "tok-beat-4e1d";
  config.device_id = "dev-7";
  return config;
}

// Three findings that cover the cases: the first has a network_activity category and one
// observable, the second an empty category, the third system_activity; the tests below expect them
// in this order.
std::vector<NetworkFinding> sample_findings() {
  return {
      {.type_name = "Threat Connection",
       .severity_id = 4,
       .message = "Connection to blocklisted IP 127.0.0.9:443",
       .category = "network_activity",
       .observables = {{.name = "remote_ip", .type_id = 2, .value = "127.0.0.9"}}},
      {.type_name = "New Device", .severity_id = 2, .message = "New device", .category = ""},
      {.type_name = "Suspicious Port",
       .severity_id = 2,
       .message = "Port 4444",
       .category = "system_activity"},
  };
}

// ---------------------------------------------------------------------------------------------
// Heartbeat

TEST(HeartbeatBody, KeysInOrderWithAndWithoutScanner) {
  // The start lies 42.7 s in the past, so the expected uptime_seconds of 42 shows the value is
  // truncated, not rounded, as long as the test gets there within the next 0.3 s.
  agent::AgentConfig config;
  config.device_id = "dev-1";
  const auto start = std::chrono::system_clock::now() - std::chrono::milliseconds(42700);
  const std::vector<std::string> monitors = {"network_scanning", "process_monitor"};

  // The expected body up to blocklist_stats, with keys in this exact order: the hostname is
  // escaped the way json_text escapes it, and the platform is lowercased; only the stats object
  // differs between the two calls.
  const std::string prefix =
      "{\"device_id\": \"dev-1\", \"hostname\": " + common::json_text(platform::host_name()) +
      ", \"platform\": \"" + lower(platform::os_name()) +
      "\", \"agent_version\": \"1.0.2\", \"monitors_active\": "
      "[\"network_scanning\", \"process_monitor\"], \"uptime_seconds\": 42, ";
  // Without a scanner, blocklist_stats is an empty object.
  EXPECT_EQ(common::json_text(agent::heartbeat_body(config, monitors, start, nullptr)),
            prefix + "\"blocklist_stats\": {}}");

  testing_support::TempDir dir;
  // A scanner with fresh directories and no sources, so every counter in its stats is zero.
  agent::network::NetworkScanner scanner(
      config, {.data_dir = dir / "data", .feed_dir = dir / "feeds", .sources = {}});
  EXPECT_EQ(common::json_text(agent::heartbeat_body(config, monitors, start, &scanner)),
            prefix +
                "\"blocklist_stats\": {\"ip_count\": 0, \"cidr_count\": 0, \"domain_count\": 0, "
                "\"nrd_count\": 0, \"device_count\": 0, \"findings_sent\": 0}}");
}

// The heartbeat loop of one test: stops itself after `beats` beats or 20 seconds.
struct HeartbeatRun {
  // Spawns the heartbeat loop in a task group, polls until enough beats arrive or done() holds,
  // waits half an interval for any extra beat, then stops the loop and waits for it to end.
  asio::awaitable<void> operator()() {
    common::TaskGroup group(co_await asio::this_coro::executor, common::logging::get_logger("t"));
    started = std::chrono::system_clock::now();
    group.spawn("heartbeat",
                agent::run_heartbeat_loop(
                    *loop, *config,
                    {.running = [this] { return running; }, .body = body, .interval = interval}));
    // At most 2000 polls of 10 ms, so the 20 second cap on a run.
    for (int i = 0; i < 2000 && server->requests().size() < beats && !done(); ++i) {
      co_await common::pause(10ms);
    }
    // Let a beat that might wrongly follow arrive.
    co_await common::pause(interval / 2);
    // Clearing running before cancel_all means the loop's own predicate also sees the stop;
    // wait_all makes sure the heartbeat task has ended before this coroutine returns and run_loop
    // finishes.
    running = false;
    group.cancel_all();
    co_await group.wait_all();
  }

  // Both the loop and the config are borrowed and must outlive the run.
  common::EventLoop* loop;
  const agent::AgentConfig* config;
  // Only used to count received requests in the poll above.
  testing_support::HttpServer* server;
  // Called once per beat, so a body that changes shows whether it is rebuilt each time.
  std::function<std::string()> body;
  std::chrono::milliseconds interval = 150ms;
  std::size_t beats = 3;
  std::function<bool()> done = [] { return false; };
  // Read by the .running lambda handed to the heartbeat loop.
  bool running = true;
  // Set just before the spawn; the first beat's time is measured from it.
  std::chrono::system_clock::time_point started;
};

// The scripted replies 200, 500 and 204 show that a 204 counts as sent and that a 500 is logged as
// a failure without ending the loop.
TEST(Heartbeat, PostsAfterEachSleepAndSurvivesFailures) {
  testing_support::HttpServer server;
  server.script(
      "/api/v1/endpoints/heartbeat",
      {{.status = 200}, {.status = 500, .body = "{\"detail\": \"down\"}"}, {.status = 204}});
  const auto config = cloud_config(server);
  testing_support::RecordedLog log;
  common::EventLoop loop;
  int built = 0;
  // The counter rises on each call, so beat i carries i+1 in its body, proving the body is built
  // anew for every beat.
  HeartbeatRun run{.loop = &loop, .config = &config, .server = &server, .body = [&] {
                     return "{\"beat\": " + std::to_string(++built) + "}";
                   }};
  run_loop(loop, [&] { return run(); });

  auto beats = server.requests("/api/v1/endpoints/heartbeat");
  ASSERT_EQ(beats.size(), 3u);
  // The first beat comes one interval after the start, not at once; then one interval apart.
  EXPECT_GE(beats[0].time - run.started, run.interval);
  EXPECT_GE(beats[1].time - beats[0].time, run.interval);
  for (std::size_t i = 0; i < beats.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(beats[i].method, "POST");
    EXPECT_EQ(beats[i].target, "/api/v1/endpoints/heartbeat");
    EXPECT_EQ(beats[i].body, "{\"beat\": " + std::to_string(i + 1) + "}");
    EXPECT_EQ(beats[i].header("Content-Type"), "application/json");
    EXPECT_EQ(beats[i].header("X-Device-Token"), "tok-beat-4e1d");
    EXPECT_EQ(beats[i].header("User-Agent"), "HalvexCybersecurity/1.0.2");
  }
  EXPECT_EQ(log.messages("halvex.heartbeat"),
            (std::vector<std::string>{"Heartbeat sent", "Heartbeat failed (cloud unreachable)",
                                      "Heartbeat sent"}));
  // Every heartbeat line, the failure included, is logged at DEBUG.
  for (const auto& line : log.lines()) EXPECT_EQ(line.level, "DEBUG") << line.message;
}

TEST(Heartbeat, UnreachableServiceAndBodyFailuresAreLoggedAndTheLoopGoesOn) {
  // The port of a server destroyed at the end of the block below, so connecting there fails.
  int closed;
  {
    testing_support::HttpServer gone;
    closed = gone.port();
  }
  // Never contacted; the run counts attempts by log lines instead.
  testing_support::HttpServer
      counter;  // never contacted; the run counts attempts by log lines instead
  agent::AgentConfig config;
  config.api_url = "http://127.0.0.1:" + std::to_string(closed);
  config.device_token = "tok-beat-4e1d";
  testing_support::RecordedLog log;
  common::EventLoop loop;
  int built = 0;
  HeartbeatRun run{.loop = &loop,
                   .config = &config,
                   .server = &counter,
                   .body = [&]() -> std::string {
                     // The second build throws: the loop logs "Heartbeat error" with the message
                     // and still makes a third attempt.
                     if (++built == 2) throw std::runtime_error("stats unavailable");
                     return "{}";
                   },
                   .interval = 50ms};
  // Ends the run after three heartbeat log lines rather than after a count of requests.
  run.done = [&] { return log.messages("halvex.heartbeat").size() >= 3; };
  run_loop(loop, [&] { return run(); });

  auto lines = log.messages("halvex.heartbeat");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Heartbeat failed (cloud unreachable)");
  EXPECT_TRUE(lines[1].starts_with("Heartbeat error\n")) << lines[1];
  EXPECT_NE(lines[1].find("stats unavailable"), std::string::npos);
  EXPECT_EQ(lines[2], "Heartbeat failed (cloud unreachable)");
  EXPECT_EQ(log.count_containing("tok-beat-4e1d"), 0u);
}

TEST(Heartbeat, TokenNeverTravelsInTheClear) {
  testing_support::HttpServer server;
  server.script("/api/v1/endpoints/heartbeat", {{.status = 200}});
  agent::AgentConfig config;
  // Loopback in fact, but not in a form the transport rule accepts: a wrong acceptance would
  // show up as a request on the test's own server.
  config.api_url = "http://[::ffff:127.0.0.1]:" + std::to_string(server.port());
  config.device_token = "tok-beat-4e1d";
  testing_support::RecordedLog log;
  // Two refused calls but only one ERROR line expected below, so the refusal is reported once and
  // not on every call.
  EXPECT_EQ(agent::post_heartbeat(config, "{}"), agent::HeartbeatOutcome::Refused);
  EXPECT_EQ(agent::post_heartbeat(config, "{}"), agent::HeartbeatOutcome::Refused);
  EXPECT_TRUE(server.requests().empty());
  std::size_t errors = 0;
  for (const auto& line : log.lines()) {
    if (line.level != "ERROR") continue;
    ++errors;
    EXPECT_NE(line.message.find("HALVEX_API_URL " + config.api_url), std::string::npos);
  }
  EXPECT_EQ(errors, 1u);
  EXPECT_EQ(log.count_containing("tok-beat-4e1d"), 0u);

  // The same config with the server's ordinary loopback URL is accepted and sent.
  config.api_url = server.url("/");
  EXPECT_EQ(agent::post_heartbeat(config, "{}"), agent::HeartbeatOutcome::Sent);
}

// The API answers every call with a 307 towards another loopback server: neither the heartbeat
// nor the direct finding delivery follows it, so the token never reaches that server, and each
// call logs its own failure line.
TEST(CloudCalls, TheTokenNeverFollowsARedirect) {
  // Scripted to succeed, so a redirect that was followed would leave a recorded request here.
  testing_support::HttpServer elsewhere;
  elsewhere.script("/api/v1/endpoints/heartbeat", {{.status = 200}});
  elsewhere.script("/api/v1/ingest", {{.status = 200}});
  testing_support::HttpServer api;
  for (const char* path : {"/api/v1/endpoints/heartbeat", "/api/v1/ingest"}) {
    api.script(path, {testing_support::Reply::redirect(elsewhere.url(path), 307)});
  }
  const auto config = cloud_config(api);
  testing_support::RecordedLog log;

  // A redirect counts as Failed for the heartbeat, and post_findings returns false.
  EXPECT_EQ(agent::post_heartbeat(config, "{}"), agent::HeartbeatOutcome::Failed);
  EXPECT_FALSE(agent::post_findings(config, sample_findings()));

  // One request per call: neither call retries.
  EXPECT_EQ(api.requests().size(), 2u);
  EXPECT_TRUE(elsewhere.requests().empty()) << "the device token followed the redirect";
  EXPECT_EQ(log.messages("halvex.heartbeat"),
            std::vector<std::string>{"Heartbeat failed (cloud unreachable)"});
  EXPECT_EQ(log.messages("halvex.unified"),
            std::vector<std::string>{"Forward failed: HTTP 307 Temporary Redirect"});
  EXPECT_EQ(log.count_containing("tok-beat-4e1d"), 0u);
}

// ---------------------------------------------------------------------------------------------
// Finding delivery

TEST(FindingDelivery, ForwarderEventsFromFindings) {
  struct Case {
    std::string category;
    ocsf::CategoryUID uid;
  };
  // Unknown or empty categories, security_finding and discovery all fall back to FINDINGS.
  for (const Case& c : {Case{"network_activity", ocsf::CategoryUID::NETWORK_ACTIVITY},
                        Case{"security_finding", ocsf::CategoryUID::FINDINGS},
                        Case{"", ocsf::CategoryUID::FINDINGS},
                        Case{"system_activity", ocsf::CategoryUID::SYSTEM_ACTIVITY},
                        Case{"identity_activity", ocsf::CategoryUID::IDENTITY_ACTIVITY},
                        Case{"discovery", ocsf::CategoryUID::FINDINGS}}) {
    SCOPED_TRACE(c.category);
    EXPECT_EQ(agent::finding_category(c.category), c.uid);
  }

  // Taken before the conversion, so the event's time must be at or after it.
  const double before = ocsf::wall_clock_now();
  auto event = agent::finding_to_event(sample_findings()[0], "dev-7");
  EXPECT_EQ(event.category_uid, ocsf::CategoryUID::NETWORK_ACTIVITY);
  EXPECT_EQ(event.severity_id, ocsf::SeverityID::HIGH);
  EXPECT_EQ(event.type_name, "Threat Connection");
  EXPECT_EQ(event.message, "Connection to blocklisted IP 127.0.0.9:443");
  EXPECT_EQ(event.device_id, "dev-7");
  // The forwarder event drops the finding's observables, although the first sample finding has
  // one.
  EXPECT_TRUE(event.observables.empty());
  EXPECT_EQ(event.source, "");
  EXPECT_GE(event.time, before);
  EXPECT_EQ(agent::finding_to_event(NetworkFinding{}, "d").severity_id, ocsf::SeverityID::LOW);

  // Severities outside the accepted range throw EventFormatError instead of being clamped.
  for (int bad : {-1, 6, 99}) {
    EXPECT_THROW(agent::finding_to_event({.severity_id = bad}, "d"), ocsf::EventFormatError) << bad;
  }
}

// Each test gets a loopback ingest endpoint answering 200 and a config pointed at it.
class Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.script("/api/v1/ingest", {{.status = 200}});
    config_ = cloud_config(server_);
  }

  // Uses a fresh loop per call and moves the findings into the coroutine; an exception from
  // delivery is rethrown here through run_loop.
  void deliver(bool dry_run, endpoint::cloud::CloudForwarder* forwarder,
               std::vector<NetworkFinding> findings) {
    common::EventLoop loop;
    run_loop(loop, [&]() -> asio::awaitable<void> {
      co_await agent::deliver_findings(loop, config_, dry_run, forwarder, std::move(findings));
    });
  }

  // The forwarder queues into a database under the fixture's temporary directory; an empty token
  // gives a disabled forwarder.
  std::unique_ptr<endpoint::cloud::CloudForwarder> forwarder(std::string token) {
    return std::make_unique<endpoint::cloud::CloudForwarder>(
        endpoint::cloud::ForwarderConfig{.api_url = server_.url("/"),
                                         .device_token = std::move(token),
                                         .device_id = "dev-7",
                                         .offline_db_path = dir_ / "cloud_queue.db"});
  }

  testing_support::HttpServer server_;
  testing_support::TempDir dir_;
  agent::AgentConfig config_;
};

TEST_F(Delivery, ForwarderPathSubmitsEventsWithoutObservables) {
  auto fwd = forwarder(config_.device_token);
  testing_support::RecordedLog log;
  deliver(false, fwd.get(), sample_findings());
  // Nothing went out directly, and this path logs nothing.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(log.messages("halvex.unified").empty());

  // Events are only queued by delivery; flush sends them, all three in one post.
  fwd->flush();
  auto posts = server_.requests("/api/v1/ingest");
  ASSERT_EQ(posts.size(), 1u);
  Json body = Json::parse(posts[0].body);
  ASSERT_EQ(body["events"].size(), 3u);
  // Category uids for network_activity, the empty category and system_activity, in the order of
  // sample_findings.
  const int uids[] = {4, 2, 1};
  const int severities[] = {4, 2, 2};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Json& e = body["events"][i];
    EXPECT_EQ(e["category_uid"], uids[i]);
    EXPECT_EQ(e["severity_id"], severities[i]);
    EXPECT_EQ(e["type_name"], sample_findings()[i].type_name);
    EXPECT_EQ(e["device_id"], "dev-7");
    EXPECT_EQ(e["observables"], Json::array());
  }
}

TEST_F(Delivery, ForwarderPathStopsAtABadSeverity) {
  auto fwd = forwarder(config_.device_token);
  auto findings = sample_findings();
  // Conversion goes finding by finding: the first event is already submitted when the second
  // throws, so the flush sends exactly one event.
  findings[1].severity_id = 7;
  EXPECT_THROW(deliver(false, fwd.get(), findings), ocsf::EventFormatError);
  fwd->flush();
  auto posts = server_.requests("/api/v1/ingest");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(Json::parse(posts[0].body)["events"].size(), 1u);
}

TEST_F(Delivery, DirectPathPostsSevenKeyEvents) {
  auto disabled = forwarder("");  // a forwarder without a token is not enabled
  // With no forwarder or a disabled one, delivery takes the direct post path.
  for (auto* fwd : {static_cast<endpoint::cloud::CloudForwarder*>(nullptr), disabled.get()}) {
    SCOPED_TRACE(fwd ? "disabled forwarder" : "no forwarder");
    // The reply is rescripted each round, and the earlier count lets the second round check only
    // its own post.
    server_.script("/api/v1/ingest", {{.status = 202}});
    testing_support::RecordedLog log;
    const double before = ocsf::wall_clock_now();
    const auto earlier = server_.requests("/api/v1/ingest").size();
    deliver(false, fwd, sample_findings());
    auto posts = server_.requests("/api/v1/ingest");
    ASSERT_EQ(posts.size(), earlier + 1);
    posts.erase(posts.begin(), posts.begin() + static_cast<long>(earlier));
    EXPECT_EQ(posts[0].header("X-Device-Token"), "tok-beat-4e1d");
    EXPECT_EQ(posts[0].header("User-Agent"), "HalvexCybersecurity/1.0.2");
    EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
    EXPECT_EQ(posts[0].target, "/api/v1/ingest");

    // 13 is the length of "\"timestamp\": ", so rest starts at the number, and stamp keeps its
    // digits and dot.
    const auto at = posts[0].body.find("\"timestamp\": ");
    ASSERT_NE(at, std::string::npos) << posts[0].body;
    const std::string rest = posts[0].body.substr(at + 13);
    const std::string stamp = rest.substr(0, rest.find_first_not_of("0123456789."));
    // The 1e-3 slack covers a stamp written with fewer digits than before was measured with.
    EXPECT_GE(std::stod(stamp) + 1e-3, before);
    // Seven keys per event in this order; the empty category is written as security_finding,
    // observables are kept on this path, and all three events share one timestamp.
    EXPECT_EQ(
        posts[0].body,
        "{\"device_id\": \"dev-7\", \"events\": ["
        "{\"category\": \"network_activity\", \"severity_id\": 4, \"type_name\": \"Threat "
        "Connection\", \"message\": \"Connection to blocklisted IP 127.0.0.9:443\", "
        "\"observables\": [{\"name\": \"remote_ip\", \"type_id\": 2, \"value\": \"127.0.0.9\"}], "
        "\"device_id\": \"dev-7\", \"timestamp\": " +
            stamp +
            "}, "
            "{\"category\": \"security_finding\", \"severity_id\": 2, \"type_name\": \"New "
            "Device\", \"message\": \"New device\", \"observables\": [], \"device_id\": \"dev-7\", "
            "\"timestamp\": " +
            stamp +
            "}, "
            "{\"category\": \"system_activity\", \"severity_id\": 2, \"type_name\": \"Suspicious "
            "Port\", \"message\": \"Port 4444\", \"observables\": [], \"device_id\": \"dev-7\", "
            "\"timestamp\": " +
            stamp + "}]}");
    EXPECT_EQ(log.messages("halvex.unified"),
              std::vector<std::string>{"Forwarded 3 findings to cloud"});
  }
}

TEST_F(Delivery, DirectPathFailuresAreOneDebugLine) {
  int closed;
  {
    testing_support::HttpServer gone;
    closed = gone.port();
  }
  // A case with no reply stands for an address where nothing listens.
  struct Case {
    std::string name;
    std::optional<testing_support::Reply> reply;  // none: nothing listens
    std::string line;
  };
  const std::vector<Case> cases = {
      {"server error", testing_support::Reply{.status = 500}, "Forward failed: HTTP 500"},
      {"rejected", testing_support::Reply{.status = 400}, "Forward failed: HTTP 400"},
      {"unreachable", std::nullopt, "Forward failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::HttpServer server;
    if (c.reply) server.script("/api/v1/ingest", {*c.reply});
    // The unreachable case reuses the closed port from above.
    config_.api_url = c.reply ? server.url("/") : "http://127.0.0.1:" + std::to_string(closed);
    testing_support::RecordedLog log;
    deliver(false, nullptr, sample_findings());
    // At most one request per delivery, so failures are not retried.
    EXPECT_EQ(server.requests("/api/v1/ingest").size(), c.reply ? 1u : 0u);  // one attempt
    auto lines = log.lines();
    // A failure, whatever its kind, produces exactly one DEBUG line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "DEBUG");
    EXPECT_TRUE(lines[0].message.starts_with(c.line)) << lines[0].message;
    EXPECT_EQ(log.count_containing("tok-beat-4e1d"), 0u);
  }
}

// Dry run logs one INFO line and sends nothing even with an enabled forwarder; with the token
// cleared, neither path logs or sends, and the final flush confirms nothing was queued.
TEST_F(Delivery, DryRunAndNoTokenSendNothing) {
  auto fwd = forwarder(config_.device_token);
  {
    testing_support::RecordedLog log;
    deliver(true, fwd.get(), sample_findings());
    EXPECT_EQ(log.messages("halvex.unified"),
              std::vector<std::string>{"Dry-run: 3 findings (not forwarded)"});
    EXPECT_TRUE(log.has("halvex.unified", "INFO", "Dry-run: 3 findings (not forwarded)"));
  }
  {
    config_.device_token.clear();
    testing_support::RecordedLog log;
    deliver(false, fwd.get(), sample_findings());
    deliver(false, nullptr, sample_findings());
    EXPECT_TRUE(log.lines().empty());
  }
  fwd->flush();
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
