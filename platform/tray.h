// The desktop tray: a status icon with a short menu, shown through whatever the desktop offers
// (the macOS menu bar, a Linux application indicator, GTK's generic status icon).
//
// No desktop library is linked: each back end is loaded at run time, so the agent starts on a
// machine that has none of them. A back end that cannot load is simply not available.
//
// Threads: `tray_backend_loads` and `create_tray` run on the main thread, which then belongs to
// the tray: `run`, the menu actions, `quit` and `set_monitors_label` all run there. `post` is the
// one operation other threads may call.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace platform {

enum class TrayBackend {
  menu_bar,           // macOS status item
  ayatana_indicator,  // libayatana-appindicator3 with GTK 3
  app_indicator,      // the older libappindicator3 with GTK 3
  status_icon,        // GTK 3's own GtkStatusIcon
};

// The back end's name as the logs show it ("AyatanaAppIndicator3", "GtkStatusIcon", ...).
const char* tray_backend_name(TrayBackend backend);

// Whether the back end's libraries and entry points load on this machine. Loaded libraries stay
// loaded for the rest of the process.
bool tray_backend_loads(TrayBackend backend);

// The running program's file (for assets kept beside it in a source checkout); empty when the
// system cannot tell.
std::filesystem::path program_file();

// Whether a desktop session is there to show a tray in: DISPLAY or WAYLAND_DISPLAY on Linux,
// always on macOS.
bool desktop_session_present();

struct TrayMenu {
  std::string id;     // indicator id / status icon name
  std::string title;  // shown by every back end
  std::string menu_bar_title;
  std::string status_label;    // entry 1, insensitive
  std::string monitors_label;  // entry 2, insensitive
  std::filesystem::path icon;  // a PNG file; unused by the menu bar
  std::function<void()> open_dashboard;
  std::function<void()> view_status;
  std::function<void()> quit;
};

class TrayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Shows the icon and runs the tray's loop until `quit`.
  virtual void run() = 0;
  // Ends the loop that `run` runs. Tray thread.
  virtual void quit() = 0;
  // Replaces the label of entry 2. Tray thread.
  virtual void set_monitors_label(const std::string& label) = 0;
  // Runs `job` on the tray thread, from its loop; callable from any thread and before `run`.
  virtual void post(std::function<void()> job) = 0;
  // What the icon sits on, for the log ("icon=dir/name" or the back end alone).
  virtual std::string description() const = 0;
};

// Builds the icon and its menu with the given back end. Throws TrayError with the reason when the
// back end cannot be loaded, no display can be opened or the icon is unusable.
std::unique_ptr<Tray> create_tray(TrayBackend backend, TrayMenu menu);

}  // namespace platform
