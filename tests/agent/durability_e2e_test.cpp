// A detection outlives a kill -9. The real agent binary, enrolled against a loopback cloud that
// flaps (answers 200 and 503, holds requests, refuses connections), is killed with SIGKILL at
// seeded moments while the file integrity monitor raises alerts at a steady rate: every alert
// shown more than two seconds before a kill is in "alerts.db" after it, every stored
// alert reaches the cloud once a later run meets a cloud that takes it, each run after a kill
// reports the kill once, and a run after a clean stop reports nothing. And the monitors start at
// once while the cloud holds every request.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/sqlite.h"
#include "tests/support/agent_process.h"
#include "tests/support/http_server.h"
#include "tests/support/offline_env.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::AgentProcess;
using testing_support::Reply;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "durability-t0ken";
constexpr const char* kIngest = "/api/v1/ingest";
constexpr const char* kKillTitle = "Agent terminated unexpectedly";
// An alert is committed within about a second of its emit; a second more for a machine busy with
// sanitizers and a parallel suite.
constexpr auto kDurableAfter = 2000ms;

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The markers ("soak-<n>.sh") of the alerts in `text`, from the emit lines of the alert manager.
std::vector<int> markers_in(const std::string& text) {
  static const std::string kLine = "file_integrity: File created: soak-";
  std::vector<int> out;
  for (auto at = text.find(kLine); at != std::string::npos; at = text.find(kLine, at + 1)) {
    const auto begin = at + kLine.size();
    const auto end = text.find(".sh", begin);
    if (end == std::string::npos) break;
    out.push_back(std::stoi(text.substr(begin, end - begin)));
  }
  return out;
}

int marker_of(const std::string& title) {
  static const std::string kTitle = "File created: soak-";
  if (title.rfind(kTitle, 0) != 0) return -1;
  return std::stoi(title.substr(kTitle.size()));
}

class DurabilityRun : public ::testing::Test {
 protected:
  fs::path data_dir() const { return home_.path() / ".halvexcybersecurity" / "endpoint" / "data"; }
  fs::path store() const { return data_dir() / "alerts.db"; }

  AgentProcess::Options options(const std::string& api_url) const {
    AgentProcess::Options o;
    o.home = home_.path();
    o.args = {"--no-tray"};
    o.env = {{"HALVEX_DEVICE_TOKEN", kToken},
             {"HALVEX_API_URL", api_url},
             {"HALVEX_FIM_WATCH_PATHS", watched_.path().string()},
             {"PATH", testing_support::quiet_network_path(home_.path())}};
    return o;
  }

  // The markers in the store, and the titles of the stored kill reports with their details.
  std::set<int> stored_markers() const {
    std::set<int> out;
    common::sqlite::Connection db(store(), common::sqlite::OpenMode::ReadOnly);
    auto q = db.prepare("SELECT title FROM alerts");
    while (q.step()) {
      if (int m = marker_of(q.column_text(0)); m >= 0) out.insert(m);
    }
    return out;
  }

  // Writes one new script into the watched directory every `period` and notes when the agent's
  // output first shows each one's alert.
  struct Generator {
    fs::path dir;
    std::chrono::milliseconds period;
    int next = 0;
    Clock::time_point due = Clock::now();
    std::map<int, Clock::time_point> seen;  // marker -> when the test first saw its emit line

    void tick(const AgentProcess& agent) {
      const auto now = Clock::now();
      if (now >= due) {
        testing_support::write_file(dir / ("soak-" + std::to_string(next++) + ".sh"),
                                    "#!/bin/sh\necho soak\n");
        due += period;
      }
      for (int m : markers_in(agent.output())) seen.emplace(m, now);
    }
    // Runs for `duration`, ticking every 50 ms.
    void run_for(const AgentProcess& agent, std::chrono::milliseconds duration) {
      const auto end = Clock::now() + duration;
      while (Clock::now() < end) {
        tick(agent);
        std::this_thread::sleep_for(50ms);
      }
    }
  };

  testing_support::TempDir home_{"halvex-home"};
  testing_support::TempDir watched_;
  testing_support::HttpServer cloud_;
};

// What the cloud took: the ingest requests that were answered 200 at once, given the replies each
// run scripted in order.
struct Delivery {
  std::size_t first_request;  // index of the run's first ingest request
  std::vector<bool> takes;    // per reply of the script: answered 200 at once
};

TEST_F(DurabilityRun, SoakOfKillsAgainstAFlappingCloudLosesNothing) {
  // Another seed by hand: SOAK_SEED=7 ctest -R Soak.
  const char* seed_text = std::getenv("SOAK_SEED");
  const unsigned seed =
      seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : 23;
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const Reply ok{.status = 200};
  const Reply unavailable{.status = 503};
  const Reply held{.status = 200, .delay = 30s};
  const std::string refused = "http://127.0.0.1:9/";

  Generator generator{watched_.path(), 400ms};
  std::vector<Delivery> deliveries;
  std::size_t missing_after_kill = 0;
  std::size_t kills = 0;
  bool previous_killed = false;

  const auto run_once = [&](int run, bool kill, std::chrono::milliseconds length) {
    SCOPED_TRACE("run " + std::to_string(run));
    // Each run meets the cloud in another mood: well, flapping, holding, or not there at all.
    const int mood = run % 4;
    std::vector<Reply> replies;
    std::vector<bool> takes;
    if (mood == 0 || !kill) {
      replies = {ok};
    } else if (mood == 1) {
      for (int i = 0; i < 6; ++i) replies.push_back(random() % 2 ? ok : unavailable);
      replies.push_back(unavailable);
    } else if (mood == 2) {
      replies = {held};
    }
    for (const auto& r : replies) takes.push_back(r.status == 200 && r.delay.count() == 0);
    cloud_.script(kIngest, replies.empty() ? std::vector<Reply>{ok} : replies);
    cloud_.script("/api/v1/agent/version", {mood == 2 ? held : Reply{.status = 404}});
    cloud_.script("/api/v1/endpoints/heartbeat", {mood == 2 ? held : ok});
    deliveries.push_back({cloud_.requests(kIngest).size(), takes});

    AgentProcess agent(options(mood == 3 && kill ? refused : cloud_.url("/")));
    ASSERT_TRUE(agent.wait_for("File integrity monitoring started", 60s)) << agent.output();
    generator.run_for(agent, length);
    if (kill) {
      agent.signal(SIGKILL);
      ASSERT_TRUE(agent.wait_exit().has_value());
      const auto killed_at = Clock::now();
      ++kills;
      // Everything this run showed more than the allowance before the kill is in the store.
      const auto stored = stored_markers();
      const auto markers_of_run = markers_in(agent.output());
      for (int m : markers_of_run) generator.seen.emplace(m, killed_at);
      for (int marker : std::set<int>(markers_of_run.begin(), markers_of_run.end())) {
        if (generator.seen[marker] + kDurableAfter < killed_at && !stored.count(marker)) {
          ADD_FAILURE() << "soak-" << marker << " lost by the kill";
          ++missing_after_kill;
        }
      }
    } else {
      agent.signal(SIGTERM);
      ASSERT_EQ(agent.wait_exit(60s), 0) << agent.output();
      for (int m : markers_in(agent.output())) generator.seen.emplace(m, Clock::now());
    }
    const std::string out = agent.output();
    EXPECT_EQ(count(out, std::string("alerts: [HIGH] system: ") + kKillTitle),
              previous_killed ? 1u : 0u)
        << out;
    EXPECT_EQ(out.find(kToken), std::string::npos) << "the token is never printed";
    previous_killed = kill;
  };

  // Seven runs killed at seeded moments, 2 to 18 seconds into the run: some before the
  // forwarder's first flush (15 s after start), some in it.
  std::uniform_int_distribution<int> length_ms(2000, 18000);
  for (int run = 0; run < 7; ++run) {
    run_once(run, true, std::chrono::milliseconds(length_ms(random)));
    if (HasFatalFailure()) return;
  }

  // A run that meets a cloud that takes everything: it hands the earlier runs' stored alerts to
  // the forwarder, whose first flush delivers them; then a clean stop.
  const auto all_delivered = [&] {
    std::set<int> received;
    const auto requests = cloud_.requests(kIngest);
    for (std::size_t i = deliveries.back().first_request; i < requests.size(); ++i) {
      const Json body = Json::parse(requests[i].body);
      for (const auto& e : body["events"]) {
        received.insert(marker_of(e["type_name"]));
      }
    }
    const auto stored = stored_markers();
    return std::includes(received.begin(), received.end(), stored.begin(), stored.end());
  };
  {
    cloud_.script(kIngest, {Reply{.status = 200}});
    cloud_.script("/api/v1/agent/version", {Reply{.status = 404}});
    cloud_.script("/api/v1/endpoints/heartbeat", {Reply{.status = 200}});
    deliveries.push_back({cloud_.requests(kIngest).size(), {true}});
    AgentProcess agent(options(cloud_.url("/")));
    ASSERT_TRUE(agent.wait_for("Forwarded ", 60s)) << agent.output();
    const auto end = Clock::now() + 60s;
    while (!all_delivered() && Clock::now() < end) std::this_thread::sleep_for(200ms);
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.wait_exit(60s), 0) << agent.output();
    EXPECT_EQ(count(agent.output(), std::string("alerts: [HIGH] system: ") + kKillTitle), 1u);
  }
  previous_killed = false;
  // After a clean stop nothing is reported.
  run_once(8, false, 1000ms);

  // Count what the cloud took, by marker.
  std::map<int, int> received;
  std::set<std::string> kill_reports_received;  // by description, which names the PID
  const auto requests = cloud_.requests(kIngest);
  for (std::size_t d = 0; d < deliveries.size(); ++d) {
    const std::size_t end =
        d + 1 < deliveries.size() ? deliveries[d + 1].first_request : requests.size();
    const auto& takes = deliveries[d].takes;
    for (std::size_t i = deliveries[d].first_request; i < end; ++i) {
      const std::size_t reply = std::min(i - deliveries[d].first_request, takes.size() - 1);
      if (!takes[reply]) continue;
      const Json body = Json::parse(requests[i].body);
      for (const auto& e : body["events"]) {
        if (e["type_name"] == kKillTitle) kill_reports_received.insert(e["message"]);
        if (int m = marker_of(e["type_name"]); m >= 0) ++received[m];
      }
    }
  }
  std::size_t undelivered = 0, duplicates = 0;
  const auto stored = stored_markers();
  for (int m : stored) {
    if (!received.count(m)) {
      ADD_FAILURE() << "soak-" << m << " stored but never delivered";
      ++undelivered;
    }
  }
  for (const auto& [m, n] : received) duplicates += static_cast<std::size_t>(n - 1);
  std::cout << "[ soak     ] seed " << seed << ": " << kills << " kills, " << generator.seen.size()
            << " alerts shown, " << stored.size() << " stored, " << received.size()
            << " delivered; stored but undelivered " << undelivered << ", missing after a kill "
            << missing_after_kill << ", duplicates " << duplicates << "\n";
  EXPECT_GT(stored.size(), 20u) << "the monitor raised alerts throughout";
  EXPECT_EQ(kill_reports_received.size(), 7u) << "each kill is reported, stored and delivered";

  common::sqlite::Connection db(store(), common::sqlite::OpenMode::ReadOnly);
  auto check = db.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check.step());
  EXPECT_EQ(check.column_text(0), "ok");
  auto reports =
      db.prepare("SELECT severity, category, source, details FROM alerts WHERE title = ?");
  reports.bind(1, kKillTitle);
  int stored_reports = 0;
  while (reports.step()) {
    ++stored_reports;
    EXPECT_EQ(reports.column_text(0), "high");
    EXPECT_EQ(reports.column_text(1), "system");
    EXPECT_EQ(reports.column_text(2), "agent");
    const Json details = Json::parse(reports.column_text(3));
    EXPECT_TRUE(details["last_seen"].is_number()) << details;
    EXPECT_GE(details["gap_seconds"].get<long long>(), 0) << details;
    EXPECT_GT(details["previous_pid"].get<long long>(), 0) << details;
  }
  EXPECT_EQ(stored_reports, 7);
}

// With the cloud holding every request (the update check, the heartbeat, the ingest), the
// monitors are running at once: the update check at start-up runs beside them.
TEST_F(DurabilityRun, MonitorsStartWhileTheCloudHoldsEveryRequest) {
  const Reply held{.status = 200, .delay = 60s};
  cloud_.script("/api/v1/agent/version", {held});
  cloud_.script(kIngest, {held});
  cloud_.script("/api/v1/endpoints/heartbeat", {held});
  const auto launched = Clock::now();
  AgentProcess agent(options(cloud_.url("/")));
  ASSERT_TRUE(agent.wait_for("Endpoint monitoring enabled (4 monitors)", 30s)) << agent.output();
  const auto took = Clock::now() - launched;
  ASSERT_TRUE(agent.wait_for("Press Ctrl+C to stop.", 30s)) << agent.output();
  // The update check's time-out alone is 15 seconds; the monitors do not wait for it.
  EXPECT_LT(took, 10s) << agent.output();
  std::cout << "[ start    ] monitors running "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after launch\n";
  // The check runs beside the monitors: its request may reach the cloud a moment after them.
  const auto asked_by = Clock::now() + 20s;
  while (cloud_.requests("/api/v1/agent/version").empty() && Clock::now() < asked_by) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(cloud_.requests("/api/v1/agent/version").empty()) << "the check still runs";
  // Ended by the destructor's SIGKILL: a stop would wait for the held check.
}

}  // namespace
