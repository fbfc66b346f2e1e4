#include "agent/tray/tray.h"

#include <signal.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "agent/runtime.h"
#include "agent/status.h"
#include "agent/version.h"
#include "common/logging.h"
#include "common/loop.h"
#include "platform/browser.h"
#include "platform/system_info.h"
#include "platform/thread_name.h"
#include "platform/tray.h"

namespace agent::tray {

namespace fs = std::filesystem;
namespace lg = common::logging;

namespace {

lg::Logger& logger() { return lg::get_logger("halvex.tray"); }

constexpr const char* TRAY_ID = "halvexcybersecurity";
constexpr const char* SHIELD_TITLE = "\xF0\x9F\x9B\xA1\xEF\xB8\x8F";  // U+1F6E1 U+FE0F
constexpr auto STOP_WAIT = std::chrono::seconds(30);
// The icon as the package installs it, below the program's prefix.
constexpr const char* INSTALLED_ICON = "share/icons/hicolor/64x64/apps/halvexcybersecurity.png";

fs::path installed_icon() { return CONFIG_DIR() / "icon.png"; }

}  // namespace

std::string status_text(const AgentConfig& config) {
  return config.device_token.empty() ? "Not Activated" : "Protected";
}

std::string status_label(const AgentConfig& config) { return "Status: " + status_text(config); }

std::string monitors_label(std::size_t active_monitors) {
  return "Monitors: " + std::to_string(active_monitors) + " active";
}

std::optional<platform::RasterImage> make_fallback_icon() {
  const platform::Rgba cyan{0, 212, 255, 255};
  platform::PolygonDrawing drawing;
  drawing.width = 64;
  drawing.height = 64;
  drawing.background = cyan;
  drawing.vertices = {{32, 4}, {58, 16}, {54, 44}, {32, 60}, {10, 44}, {6, 16}};
  drawing.fill = cyan;
  drawing.outline = {255, 255, 255, 255};
  return platform::draw_polygon(drawing);
}

std::optional<fs::path> development_tree_icon() {
  const fs::path program_dir = platform::program_file().parent_path();
  fs::path dir = program_dir;
  for (int up = 0; up < 4 && !dir.empty(); ++up) {
    std::error_code ec;
    fs::path candidate = dir / "assets" / "icon-64.png";
    if (fs::is_regular_file(candidate, ec)) return candidate;
    if (dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  // An installed agent (/usr/bin/halvexcybersecurity) has its icon in the icon theme beside it.
  if (!program_dir.empty()) {
    std::error_code ec;
    const fs::path installed = program_dir.parent_path() / INSTALLED_ICON;
    if (fs::is_regular_file(installed, ec)) return installed;
  }
  return std::nullopt;
}

std::optional<fs::path> get_tray_icon_path() {
  std::error_code ec;
  const fs::path installed = installed_icon();
  if (fs::is_regular_file(installed, ec)) return installed;
  auto source = development_tree_icon();
  if (!source) {
    logger().debug("No tray icon found at %s or %s", installed.c_str(),
                   (platform::program_file().parent_path() / "../assets/icon-64.png").c_str());
    return std::nullopt;
  }
  fs::create_directories(CONFIG_DIR(), ec);
  if (!ec) fs::copy_file(*source, installed, fs::copy_options::overwrite_existing, ec);
  if (ec) return source;
  // Keep the original's times as a copy by the file manager would.
  auto when = fs::last_write_time(*source, ec);
  if (!ec) fs::last_write_time(installed, when, ec);
  logger().debug("Copied icon to %s", installed.c_str());
  return installed;
}

std::optional<fs::path> icon_file_or_fallback() {
  if (auto found = get_tray_icon_path()) return found;
  auto image = make_fallback_icon();
  if (!image) return std::nullopt;
  std::error_code ec;
  fs::create_directories(CONFIG_DIR(), ec);
  const fs::path target = installed_icon();
  if (!platform::save_png(*image, target)) return std::nullopt;
  logger().debug("Generated fallback tray icon at %s", target.c_str());
  return target;
}

bool has_tray_support() {
  auto& log = logger();
  using platform::TrayBackend;
  if (platform::os_name() == "Darwin") {
    if (platform::tray_backend_loads(TrayBackend::menu_bar)) {
      log.debug("Tray support: macOS menu bar available");
      return true;
    }
    log.debug("Tray support: macOS menu bar not available");
  } else {
    // A server that happens to have GTK installed has no desktop to show a tray on.
    if (!platform::desktop_session_present()) {
      log.debug("Tray support: no desktop session (DISPLAY and WAYLAND_DISPLAY unset)");
      return false;
    }
    if (platform::tray_backend_loads(TrayBackend::ayatana_indicator)) {
      log.debug("Tray support: AyatanaAppIndicator3 + Gtk available");
      return true;
    }
    if (platform::tray_backend_loads(TrayBackend::app_indicator)) {
      log.debug("Tray support: AppIndicator3 + Gtk available");
      return true;
    }
    log.debug("Tray support: no AppIndicator library loads");
  }
  if (platform::tray_backend_loads(TrayBackend::status_icon)) {
    log.debug("Tray support: GtkStatusIcon available (fallback)");
    return true;
  }
  log.debug("Tray support: GtkStatusIcon not available");
  log.warning("No system tray library found (tried: macOS menu bar, AppIndicator, GtkStatusIcon)");
  return false;
}

namespace {

// What the main thread and the monitoring thread share during one tray run.
class TrayRun {
 public:
  TrayRun(AgentConfig& config, bool dry_run, std::string start_command,
          std::chrono::seconds update_period)
      : config_(config),
        start_command_(std::move(start_command)),
        runtime_(config, dry_run, loop_, update_period),
        signals_(loop_.io(), SIGINT, SIGTERM),
        finished_future_(finished_.get_future().share()),
        runtime_ended_future_(runtime_ended_.get_future().share()) {}

  ~TrayRun() {
    if (status_thread_.joinable()) status_thread_.join();
  }

  int run() {
    auto& log = logger();
    runtime_.on_started([this] { monitors_known(runtime_.active_monitors().size()); });
    await_signal();
    monitor_thread_ = std::thread([this] { monitoring_thread(); });

    std::this_thread::sleep_for(std::chrono::seconds(1));
    show_tray();

    // The tray has ended (Quit, a signal, or no back end could be shown); the runtime's stop is
    // handed over unless one already was, then waited for. The loop has kept running for the
    // signals also when the runtime ended on its own; now it ends.
    request_stop();
    const auto deadline = std::chrono::steady_clock::now() + STOP_WAIT;
    (void)runtime_ended_future_.wait_until(deadline);
    loop_.submit([this] {
      closing_ = true;
      signals_.cancel();
    });
    if (finished_future_.wait_until(deadline) != std::future_status::ready) {
      log.warning("Agent did not stop within %llds; exiting without waiting",
                  static_cast<long long>(STOP_WAIT.count()));
      std::fflush(nullptr);
      std::_Exit(0);
    }
    monitor_thread_.join();
    return 0;
  }

 private:
  void monitoring_thread() {
    platform::set_current_thread_name("halvex-monitor");
    // The loop runs on after `start` has returned, so that SIGINT and SIGTERM still end the
    // tray (a start failure or a failed restart leaves the tray up); the tray run ends it.
    asio::co_spawn(loop_.io(), runtime_.start(), [this](std::exception_ptr e) {
      if (e) logger().failure(lg::Level::ERROR, e, "Monitoring thread error");
      runtime_ended();
    });
    try {
      loop_.io().run();
    } catch (...) {
      logger().failure(lg::Level::ERROR, std::current_exception(), "Monitoring thread error");
    }
    runtime_ended();
    loop_.close();
    finished_.set_value();
  }

  void runtime_ended() {
    if (!runtime_ended_set_.exchange(true)) runtime_ended_.set_value();
  }

  // SIGINT and SIGTERM arrive through the runtime's loop: each hands over one stop (the runtime
  // stops once: alerts flushed, forwarder's final flush) and ends the tray's loop; the process
  // then exits with status 0. Also after the runtime has ended on its own.
  void await_signal() {
    signals_.async_wait([this](const std::error_code& ec, int sig) {
      if (ec || closing_) return;
      lg::get_logger("halvex.unified").info("Received signal %d, shutting down...", sig);
      stop_requested_ = true;
      loop_.submit([this] { runtime_.stop(); });
      end_tray();
      await_signal();
    });
  }

  // Hands the stop to the runtime's loop unless a signal or an earlier call did; the stop itself
  // runs there.
  void request_stop() {
    if (stop_requested_.exchange(true)) return;
    loop_.submit([this] { runtime_.stop(); });
  }

  // Any thread: ends the tray's loop, or keeps it from starting.
  void end_tray() {
    std::lock_guard lock(mutex_);
    quit_requested_ = true;
    if (tray_) tray_->post([tray = tray_] { tray->quit(); });
  }

  // Loop thread, once the runtime has started everything.
  void monitors_known(std::size_t count) {
    std::lock_guard lock(mutex_);
    started_count_ = count;
    if (tray_) {
      tray_->post([tray = tray_, label = monitors_label(count)] {
        logger().debug("Tray menu: %s", label.c_str());
        tray->set_monitors_label(label);
      });
    }
  }

  // The count as the runtime has it now, read on its loop (the list is written only there);
  // nothing when the loop is busy starting the monitors or none is recorded yet.
  std::optional<std::size_t> current_monitor_count() {
    auto answer = std::make_shared<std::promise<std::size_t>>();
    auto result = answer->get_future();
    loop_.submit([this, answer] { answer->set_value(runtime_.active_monitors().size()); });
    if (result.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return std::nullopt;
    const std::size_t count = result.get();
    if (count == 0) return std::nullopt;
    return count;
  }

  platform::TrayMenu menu(const fs::path& icon) {
    platform::TrayMenu m;
    m.id = TRAY_ID;
    m.title = APP_NAME;
    m.menu_bar_title = SHIELD_TITLE;
    m.status_label = status_label(config_);
    std::optional<std::size_t> known;
    {
      std::lock_guard lock(mutex_);
      known = started_count_;
    }
    if (!known) known = current_monitor_count();
    // The true count replaces "starting" as soon as the runtime has started everything.
    m.monitors_label = known ? monitors_label(*known) : std::string(MONITORS_STARTING);
    m.icon = icon;
    m.open_dashboard = [] {
      const std::string url = DASHBOARD_URL() + "/dashboard";
      logger().info("Opening dashboard: %s", url.c_str());
      platform::open_in_browser(url);
    };
    m.view_status = [this] { view_status(); };
    m.quit = [this] {
      logger().info("Quit requested from the tray");
      request_stop();
      end_tray();
    };
    return m;
  }

  // The report's health probe may take 5 seconds: it runs off the tray thread, one at a time.
  void view_status() {
    if (status_busy_.exchange(true)) return;
    if (status_thread_.joinable()) status_thread_.join();
    status_thread_ = std::thread([this] {
      try {
        show_status(config_, start_command_);
      } catch (const std::exception& e) {
        logger().warning("Status report failed: %s", e.what());
      }
      status_busy_ = false;
    });
  }

  // Tries the back ends in order and runs the first that shows; returns when its loop has
  // ended, or at once when none could be shown (the caller then waits for the runtime).
  void show_tray() {
    auto& log = logger();
    using platform::TrayBackend;
    auto attempt = [&](TrayBackend backend, const fs::path& icon) -> bool {
      platform::TrayMenu entries = menu(icon);
      const std::string labels = entries.status_label + " | " + entries.monitors_label +
                                 " | Open Dashboard | View Status | Quit " + entries.title;
      std::unique_ptr<platform::Tray> tray = platform::create_tray(backend, std::move(entries));
      log.debug("Tray menu: %s", labels.c_str());
      {
        std::lock_guard lock(mutex_);
        tray_ = tray.get();
        if (quit_requested_) tray_->post([t = tray_] { t->quit(); });
        if (started_count_) {
          tray_->post([t = tray_, label = monitors_label(*started_count_)] {
            t->set_monitors_label(label);
          });
        }
      }
      log.info("System tray active (%s)", tray->description().c_str());
      tray->run();
      std::lock_guard lock(mutex_);
      tray_ = nullptr;
      return true;
    };
    if (quit_requested()) return;

    if (platform::tray_backend_loads(TrayBackend::menu_bar)) {
      try {
        if (attempt(TrayBackend::menu_bar, {})) return;
      } catch (const std::exception& e) {
        log.warning("Menu bar tray failed: %s", e.what());
      }
    }

    const bool ayatana = platform::tray_backend_loads(TrayBackend::ayatana_indicator);
    if (ayatana || platform::tray_backend_loads(TrayBackend::app_indicator)) {
      try {
        auto icon = icon_file_or_fallback();
        if (!icon) throw platform::TrayError("No icon available for AppIndicator");
        log.debug("AppIndicator icon: dir=%s, name=%s", icon->parent_path().c_str(),
                  icon->stem().c_str());
        if (attempt(ayatana ? TrayBackend::ayatana_indicator : TrayBackend::app_indicator, *icon)) {
          return;
        }
      } catch (const std::exception& e) {
        log.warning("AppIndicator tray failed: %s", e.what());
      }
    }

    if (!platform::tray_backend_loads(TrayBackend::status_icon)) {
      log.warning("GtkStatusIcon not available for the tray fallback");
    } else {
      auto icon = icon_file_or_fallback();
      if (!icon || !platform::load_png(*icon)) {
        log.warning("No icon image available for GtkStatusIcon (cairo missing); running headless");
        std::printf(
            "Note: System tray icon not available (the cairo image library could not be "
            "loaded). Running headless.\n");
        std::fflush(stdout);
        wait_headless();
        return;
      }
      try {
        if (attempt(TrayBackend::status_icon, *icon)) return;
      } catch (const std::exception& e) {
        log.warning("GtkStatusIcon tray failed: %s", e.what());
      }
    }
    log.info("No tray library available, running headless");
    wait_headless();
  }

  bool quit_requested() {
    std::lock_guard lock(mutex_);
    return quit_requested_;
  }

  // The runtime's own signal handling ends this wait: a signal stops the runtime.
  void wait_headless() { runtime_ended_future_.wait(); }

  AgentConfig& config_;
  const std::string start_command_;
  common::EventLoop loop_;
  UnifiedAgent runtime_;
  asio::signal_set signals_;
  std::promise<void> finished_;
  std::shared_future<void> finished_future_;
  std::thread monitor_thread_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> status_busy_{false};
  std::thread status_thread_;

  std::mutex mutex_;  // guards the three below
  platform::Tray* tray_ = nullptr;
  bool quit_requested_ = false;
  std::optional<std::size_t> started_count_;

  // The runtime's `start` has returned (stopped, or ended on its own); set once.
  std::promise<void> runtime_ended_;
  std::shared_future<void> runtime_ended_future_;
  std::atomic<bool> runtime_ended_set_{false};
  // Loop thread: the signal wait is not renewed once the tray run closes the loop.
  bool closing_ = false;
};

}  // namespace

int start_with_tray(AgentConfig& config, bool dry_run, const std::string& start_command,
                    std::chrono::seconds update_period) {
  TrayRun run(config, dry_run, start_command, update_period);
  return run.run();
}

}  // namespace agent::tray
