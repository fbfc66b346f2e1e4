// The tray in a real X session, as a user on a desktop meets it: Xvfb with tint2 as the tray host
// and a session bus of the test's own (the indicator shows its XEmbed icon only with one). The
// agent's icon must show up cyan in the panel, its menu must open and act, Quit and SIGTERM must
// end the process with status 0 and the alerts stored. Without a display the agent runs headless.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/update.h"
#include "tests/support/agent_process.h"
#include "tests/support/child_process.h"
#include "tests/support/http_server.h"
#include "tests/support/offline_env.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::AgentProcess;
using testing_support::ChildProcess;

std::optional<fs::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// Reads one line from `fd` within `timeout`.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

// Runs a command to its end with the given display; returns its exit status.
int run(const std::vector<std::string>& argv) {
  std::string command;
  for (const auto& a : argv) command += "'" + a + "' ";
  command += ">/dev/null 2>&1";
  return std::system(command.c_str());
}

// The standard output of a command.
std::string output_of(const std::string& command) {
  std::string out;
  if (std::FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

struct Image {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
};

// A screenshot of one window, as 8-bit binary PPM through ImageMagick's import.
std::optional<Image> screenshot(const std::string& window, const fs::path& file) {
  if (run({"import", "-window", window, "-depth", "8", "ppm:" + file.string()}) != 0) {
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  std::string magic;
  int maxval = 0;
  Image image;
  in >> magic >> image.width >> image.height >> maxval;
  in.get();
  if (magic != "P6" || maxval != 255 || image.width <= 0) return std::nullopt;
  image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
  in.read(reinterpret_cast<char*>(image.rgb.data()),
          static_cast<std::streamsize>(image.rgb.size()));
  if (!in) return std::nullopt;
  return image;
}

struct CyanArea {
  int count = 0, min_x = 1 << 30, min_y = 1 << 30, max_x = -1, max_y = -1;
};

CyanArea cyan_pixels(const Image& image) {
  CyanArea area;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const unsigned char* p = &image.rgb[(static_cast<std::size_t>(y) * image.width + x) * 3];
      if (p[0] == 0 && p[1] == 212 && p[2] == 255) {
        ++area.count;
        area.min_x = std::min(area.min_x, x);
        area.max_x = std::max(area.max_x, x);
        area.min_y = std::min(area.min_y, y);
        area.max_y = std::max(area.max_y, y);
      }
    }
  }
  return area;
}

int count_alerts(const fs::path& db_path, const std::string& title) {
  int n = 0;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM alerts WHERE title = ?", -1, &q, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_text(q, 1, title.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(q) == SQLITE_ROW) n = sqlite3_column_int(q, 0);
    }
    sqlite3_finalize(q);
  }
  sqlite3_close(db);
  return n;
}

// GTK, fontconfig and friends keep process-lifetime allocations that the leak checker of a
// sanitizer build would report at exit; the agent's own code stays checked.
std::string desktop_leak_suppressions(const fs::path& dir) {
  const fs::path file = dir / "lsan-desktop.supp";
  std::ofstream out(file);
  for (const char* lib :
       {"libgtk-3.so", "libgdk-3.so", "libglib-2.0.so", "libgobject-2.0.so", "libgio-2.0.so",
        "libfontconfig.so", "libpango", "libcairo.so", "libayatana", "libdbusmenu", "libX11.so",
        "libharfbuzz.so", "libgdk_pixbuf", "libatk", "libepoxy.so", "libpixman", "libXi.so",
        "libfreetype.so", "libgmodule"}) {
    out << "leak:" << lib << "\n";
  }
  return "suppressions=" + file.string() + ":print_suppressions=0";
}

// Xvfb on a display number it picks itself, a session bus and the tint2 panel with its tray.
class DesktopSession : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "tint2", "xdotool", "import", "dbus-daemon"}) {
      if (!find_program(tool)) GTEST_SKIP() << tool << " is not installed (./dev installs it)";
    }
    int display_pipe[2], bus_pipe[2];
    ASSERT_EQ(::pipe(display_pipe), 0);
    ASSERT_EQ(::pipe(bus_pipe), 0);

    ChildProcess::Options keep_display;
    keep_display.keep_fds = {display_pipe[1]};
    xvfb_.emplace(ChildProcess::exec(*find_program("Xvfb"),
                                     {"Xvfb", "-displayfd", std::to_string(display_pipe[1]),
                                      "-screen", "0", "800x600x24", "-nolisten", "tcp"},
                                     keep_display));
    ::close(display_pipe[1]);
    const std::string number = read_line(display_pipe[0], 20s);
    ::close(display_pipe[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not report its display";
    display_ = ":" + number;
    display_env_.emplace("DISPLAY", display_);

    ChildProcess::Options keep_bus;
    keep_bus.keep_fds = {bus_pipe[1]};
    bus_.emplace(ChildProcess::exec(*find_program("dbus-daemon"),
                                    {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     "--print-address=" + std::to_string(bus_pipe[1])},
                                    keep_bus));
    ::close(bus_pipe[1]);
    bus_address_ = read_line(bus_pipe[0], 20s);
    ::close(bus_pipe[0]);
    ASSERT_FALSE(bus_address_.empty()) << "dbus-daemon did not report its address";

    // tint2 with its packaged configuration: a 30-pixel panel at the bottom with a tray.
    home_env_.emplace("HOME", panel_home_.path().string());
    panel_.emplace(ChildProcess::exec(*find_program("tint2"), {"tint2"}));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(panel_->running()) << "tint2 ended";
  }

  AgentProcess::Options agent_options() {
    AgentProcess::Options options;
    options.home = home_.path();
    options.args = {"--dry-run"};
    options.env = {{"DISPLAY", display_},
                   {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
                   {"HALVEX_FEEDS_FILE", testing_support::offline_feeds_file(home_.path())},
                   {"PATH", testing_support::quiet_network_path(home_.path())},
                   {"HALVEX_LOG_LEVEL", "DEBUG"},
                   // no accessibility bus: its launcher would outlive the test's session bus
                   {"NO_AT_BRIDGE", "1"},
                   {"LSAN_OPTIONS", desktop_leak_suppressions(home_.path())}};
    return options;
  }

  // Waits for the icon's cyan pixels in the panel (tint2's own window, the tray area at the
  // bottom of the screen); their area in screen coordinates, or nothing.
  std::optional<CyanArea> icon_in_panel() {
    for (int attempt = 0; attempt < 40; ++attempt) {
      std::string window = output_of("xdotool search --class tint2 | head -1");
      while (!window.empty() && window.back() == '\n') window.pop_back();
      const std::string geometry = output_of("xdotool getwindowgeometry --shell " + window);
      auto field = [&](const std::string& key) {
        auto at = geometry.find(key + "=");
        return at == std::string::npos ? -1 : std::atoi(geometry.c_str() + at + key.size() + 1);
      };
      const int x = field("X"), y = field("Y");
      if (auto shot =
              window.empty() || x < 0 ? std::nullopt : screenshot(window, home_ / "p.ppm")) {
        CyanArea area = cyan_pixels(*shot);
        if (area.count >= 30 && y >= 600 - 40) {
          area.min_x += x;
          area.max_x += x;
          area.min_y += y;
          area.max_y += y;
          return area;
        }
      }
      std::this_thread::sleep_for(500ms);
    }
    return std::nullopt;
  }

  void open_menu(const CyanArea& icon) {
    const int x = (icon.min_x + icon.max_x) / 2, y = (icon.min_y + icon.max_y) / 2;
    ASSERT_EQ(run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}), 0);
    ASSERT_EQ(run({"xdotool", "click", "3"}), 0);
    std::this_thread::sleep_for(1s);
  }

  void keys(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      ASSERT_EQ(run({"xdotool", "key", name}), 0);
      std::this_thread::sleep_for(200ms);
    }
  }

  testing_support::TempDir home_;
  testing_support::TempDir panel_home_;
  std::string display_, bus_address_;
  // Declared so that the panel goes first and the X server last.
  std::optional<ChildProcess> xvfb_;
  std::optional<testing_support::ScopedEnv> display_env_;
  std::optional<ChildProcess> bus_;
  std::optional<testing_support::ScopedEnv> home_env_;
  std::optional<ChildProcess> panel_;
};

TEST_F(DesktopSession, IconShowsMenuActsAndQuitStoresTheLastAlerts) {
  fs::create_directory(home_ / "Documents");
  AgentProcess agent(agent_options());
  ASSERT_TRUE(agent.wait_for("System tray active (", 60s)) << agent.output();
  EXPECT_NE(agent.output().find("System tray available — starting with tray icon"),
            std::string::npos);
  EXPECT_NE(agent.output().find("System tray active (AyatanaAppIndicator3, icon="),
            std::string::npos)
      << agent.output();
  ASSERT_TRUE(agent.wait_for("Press Ctrl+C to stop.", 60s)) << agent.output();

  // The labels: a dry run is not activated, and the count is the one the runtime ended with.
  const fs::path log_file = home_ / ".halvexcybersecurity/logs/unified_agent.log";
  auto log_text = [&] {
    std::ifstream in(log_file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  // The count is shown either when the menu is built or by the update once start-up has ended.
  auto menu_shows_five = [&] {
    const std::string text = log_text();
    for (std::size_t at = text.find("Tray menu: "); at != std::string::npos;
         at = text.find("Tray menu: ", at + 1)) {
      const std::string line = text.substr(at, text.find('\n', at) - at);
      if (line.find("Monitors: 5 active") != std::string::npos) return true;
    }
    return false;
  };
  for (int i = 0; i < 50 && !menu_shows_five(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_NE(log_text().find("Tray menu: Status: Not Activated | Monitors: "), std::string::npos)
      << log_text();
  EXPECT_TRUE(menu_shows_five()) << log_text();
  EXPECT_EQ(log_text().find("Monitors: 0 active"), std::string::npos) << log_text();

  auto icon = icon_in_panel();
  ASSERT_TRUE(icon) << "no cyan icon in the tray area\n" << agent.output();
  EXPECT_TRUE(fs::exists(home_ / ".halvexcybersecurity/icon.png"));

  // Entry 5: the first sensitive entry is "Open Dashboard", the next "View Status".
  open_menu(*icon);
  keys({"Down", "Down", "Return"});
  ASSERT_TRUE(agent.wait_for("  Platform:  ", 30s)) << agent.output();
  ASSERT_TRUE(agent.wait_for("  Feeds:     ", 30s)) << agent.output();
  // Under the report, what the store holds so far.
  ASSERT_TRUE(agent.wait_for("  Last alerts:", 30s)) << agent.output();

  // An alert emitted just before Quit is stored by the stop that Quit waits for.
  const std::string canary = (home_ / "Documents/.halvex_security_canary").string();
  // A rewrite of its content (a touch of its times alone is not a change: a restore does that).
  ASSERT_TRUE(static_cast<bool>(std::ofstream(canary, std::ios::app) << "encrypted")) << canary;
  ASSERT_TRUE(agent.wait_for("RANSOMWARE: Canary file modified")) << agent.output();

  open_menu(*icon);
  keys({"Down", "Down", "Down", "Return"});
  ASSERT_EQ(agent.wait_exit(60s), 0) << agent.output();
  const std::string out = agent.output();
  EXPECT_NE(out.find("Quit requested from the tray"), std::string::npos) << out;
  EXPECT_NE(out.find("Agent stopped (uptime: "), std::string::npos) << out;
  EXPECT_NE(out.find("Agent tasks cancelled"), std::string::npos) << out;
  EXPECT_EQ(count_alerts(home_ / ".halvexcybersecurity/endpoint/data/alerts.db",
                         "RANSOMWARE: Canary file modified"),
            1);
  EXPECT_TRUE(fs::exists(home_ / ".halvexcybersecurity/agent.pid")) << "a tray run leaves it";
}

TEST_F(DesktopSession, SigtermStopsTheRuntimeAndEndsTheTrayWithStatusZero) {
  AgentProcess agent(agent_options());
  ASSERT_TRUE(agent.wait_for("System tray active (", 60s)) << agent.output();
  ASSERT_TRUE(agent.wait_for("Press Ctrl+C to stop.", 60s)) << agent.output();
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait_exit(60s), 0) << agent.output();
  const std::string out = agent.output();
  EXPECT_NE(out.find("Received signal 15, shutting down..."), std::string::npos) << out;
  EXPECT_NE(out.find("Agent stopped (uptime: "), std::string::npos) << out;
  EXPECT_EQ(out.find("halvex.unified: Agent stopped (uptime: "),
            out.rfind("halvex.unified: Agent stopped (uptime: "))
      << "one signal, one stop\n"
      << out;
}

// The runtime ends on its own while the tray stays up: an update is installed (the agent built
// with a two-second update period), its restart fails (the new file is no program and no backup
// could be written), and the runtime stops. SIGTERM still ends the tray, with status 0.
TEST_F(DesktopSession, SigtermEndsTheTrayAfterTheRuntimeEndedOnItsOwn) {
  testing_support::TempDir tree{"halvex-tray-update"};
  fs::create_directories(tree / "bin");
  const fs::path exe = tree / "bin/halvexcybersecurity";
  testing_support::copy_executable(HALVEX_UPDATE_AGENT_BINARY, exe);
  fs::create_directories(tree / "bin/halvexcybersecurity.bak");  // no backup can be written
  const std::string broken = "this is no program\n";
  testing_support::write_file(tree / "broken", broken);
  testing_support::TestCertificateAuthority ca;
  testing_support::HttpServer cloud{ca};
  cloud.script("/agent.bin", {{.body = broken}});
  cloud.script(
      "/api/v1/agent/version",
      {{.body = nlohmann::ordered_json({{"latest_version", "9.9.9"},
                                        {"download_url", cloud.url("/agent.bin")},
                                        {"checksum_sha256", agent::sha256_file(tree / "broken")}})
                    .dump()}});
  cloud.script("/api/v1/ingest", {{.body = "{}"}});
  cloud.script("/api/v1/endpoints/heartbeat", {{.body = "{}"}});

  auto options = agent_options();
  options.binary = exe;
  options.args = {};
  options.env["HALVEX_API_URL"] = cloud.url("/");
  options.env["HALVEX_DEVICE_TOKEN"] = "device-token-tray";
  options.env["SSL_CERT_FILE"] = ca.pem_path().string();
  AgentProcess agent(options);
  ASSERT_TRUE(agent.wait_for("System tray active (", 60s)) << agent.output();
  ASSERT_TRUE(agent.wait_for("Restart failed", 60s)) << agent.output();
  ASSERT_TRUE(agent.wait_for("Agent tasks cancelled", 60s)) << agent.output();
  std::this_thread::sleep_for(500ms);
  ASSERT_FALSE(agent.wait_exit(0ms)) << "the tray stays up\n" << agent.output();

  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait_exit(30s), 0) << agent.output();
  EXPECT_NE(agent.output().find("Received signal 15, shutting down..."), std::string::npos);
}

TEST(TrayHeadless, WithoutADisplayTheAgentRunsHeadlessWithoutWarning) {
  testing_support::ScopedEnv no_display("DISPLAY", std::nullopt);
  testing_support::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  testing_support::TempDir home;
  AgentProcess::Options options;
  options.home = home.path();
  options.args = {"--dry-run"};
  options.env = {{"HALVEX_FEEDS_FILE", testing_support::offline_feeds_file(home.path())},
                 {"PATH", testing_support::quiet_network_path(home.path())}};
  AgentProcess agent(options);
  ASSERT_TRUE(agent.wait_for("Press Ctrl+C to stop.", 60s)) << agent.output();
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait_exit(60s), 0) << agent.output();
  const std::string out = agent.output();
  EXPECT_EQ(out.find("System tray"), std::string::npos) << out;
  // The feeds on a closed port warn on their own; nothing about a tray may.
  EXPECT_EQ(out.find("No system tray library found"), std::string::npos) << out;
  EXPECT_EQ(out.find("halvex.tray"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(home.path() / ".halvexcybersecurity/agent.pid"));
}

}  // namespace
