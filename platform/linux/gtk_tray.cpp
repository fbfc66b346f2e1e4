// The Linux tray back ends: an application indicator (Ayatana or the older AppIndicator) with a
// GTK 3 menu, and GTK 3's own GtkStatusIcon. GTK, GLib and the indicator libraries are opened
// with dlopen; only the few entry points below are declared, so nothing of the desktop is needed
// to build or to start the agent.
//
// GTK is initialised once per process, on the main thread, which then runs its main loop.
// g_idle_add is GLib's thread-safe hand-over onto that loop.
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include "common/environment.h"
#include "platform/posix/shared_library.h"
#include "platform/tray.h"

namespace platform {
namespace {

// Opaque: only pointers to these pass between this code and the loaded libraries.
struct GtkWidget;
struct AppIndicator;
using gboolean = int;
using GCallback = void (*)();
using GSourceFunc = gboolean (*)(void*);

// Passed as the category to app_indicator_new and as the status to app_indicator_set_status.
constexpr int INDICATOR_CATEGORY_SYSTEM_SERVICES = 2;
constexpr int INDICATOR_STATUS_ACTIVE = 1;

// Entry points bound from libgtk-3, g_idle_add and g_signal_connect_data included. ok is true only
// when every one was found. Because the binds are chained with &&, the pointers after the first
// missing symbol stay null.
struct Gtk {
  gboolean (*init_check)(int*, char***) = nullptr;
  void (*main)() = nullptr;
  void (*main_quit)() = nullptr;
  GtkWidget* (*menu_new)() = nullptr;
  GtkWidget* (*menu_item_new_with_label)(const char*) = nullptr;
  GtkWidget* (*separator_menu_item_new)() = nullptr;
  void (*menu_shell_append)(GtkWidget*, GtkWidget*) = nullptr;
  void (*widget_set_sensitive)(GtkWidget*, gboolean) = nullptr;
  void (*widget_show_all)(GtkWidget*) = nullptr;
  void (*menu_item_set_label)(GtkWidget*, const char*) = nullptr;
  void (*menu_popup)(GtkWidget*, GtkWidget*, GtkWidget*, void*, void*, unsigned,
                     unsigned) = nullptr;
  unsigned (*get_current_event_time)() = nullptr;
  void* (*status_icon_new_from_file)(const char*) = nullptr;
  void (*status_icon_set_title)(void*, const char*) = nullptr;
  void (*status_icon_set_name)(void*, const char*) = nullptr;
  void (*status_icon_set_tooltip_text)(void*, const char*) = nullptr;
  void (*status_icon_set_visible)(void*, gboolean) = nullptr;
  // Kept untyped: never called here, only passed to gtk_menu_popup as the positioning function.
  void* status_icon_position_menu = nullptr;
  void* (*icon_theme_get_default)() = nullptr;
  void (*icon_theme_append_search_path)(void*, const char*) = nullptr;
  unsigned (*idle_add)(GSourceFunc, void*) = nullptr;
  unsigned long (*signal_connect_data)(void*, const char*, GCallback, void*, void*, int) = nullptr;
  bool ok = false;
};

struct Indicator {
  AppIndicator* (*create)(const char*, const char*, int) = nullptr;
  void (*set_icon_theme_path)(AppIndicator*, const char*) = nullptr;
  void (*set_status)(AppIndicator*, int) = nullptr;
  void (*set_title)(AppIndicator*, const char*) = nullptr;
  void (*set_menu)(AppIndicator*, GtkWidget*) = nullptr;
  bool ok = false;
};

// Loaded once, on the first call, and kept in function-local statics so the library stays open for
// the process. When the library cannot be opened, the table comes back with ok false and every
// pointer null.
const Gtk& gtk() {
  static const Gtk lib = [] {
    Gtk g;
    static const posix::SharedLibrary so{"libgtk-3.so.0"};
    if (!so.loaded()) return g;
    g.ok = so.bind(g.init_check, "gtk_init_check") && so.bind(g.main, "gtk_main") &&
           so.bind(g.main_quit, "gtk_main_quit") && so.bind(g.menu_new, "gtk_menu_new") &&
           so.bind(g.menu_item_new_with_label, "gtk_menu_item_new_with_label") &&
           so.bind(g.separator_menu_item_new, "gtk_separator_menu_item_new") &&
           so.bind(g.menu_shell_append, "gtk_menu_shell_append") &&
           so.bind(g.widget_set_sensitive, "gtk_widget_set_sensitive") &&
           so.bind(g.widget_show_all, "gtk_widget_show_all") &&
           so.bind(g.menu_item_set_label, "gtk_menu_item_set_label") &&
           so.bind(g.menu_popup, "gtk_menu_popup") &&
           so.bind(g.get_current_event_time, "gtk_get_current_event_time") &&
           so.bind(g.status_icon_new_from_file, "gtk_status_icon_new_from_file") &&
           so.bind(g.status_icon_set_title, "gtk_status_icon_set_title") &&
           so.bind(g.status_icon_set_name, "gtk_status_icon_set_name") &&
           so.bind(g.status_icon_set_tooltip_text, "gtk_status_icon_set_tooltip_text") &&
           so.bind(g.status_icon_set_visible, "gtk_status_icon_set_visible") &&
           (g.status_icon_position_menu = so.symbol("gtk_status_icon_position_menu")) &&
           so.bind(g.icon_theme_get_default, "gtk_icon_theme_get_default") &&
           so.bind(g.icon_theme_append_search_path, "gtk_icon_theme_append_search_path") &&
           so.bind(g.idle_add, "g_idle_add") &&
           so.bind(g.signal_connect_data, "g_signal_connect_data");
    return g;
  }();
  return lib;
}

// Each indicator library has its own pair of statics, opened only the first time its backend is
// asked for. Every backend other than ayatana_indicator, status_icon included, goes to
// libappindicator3.
const Indicator& indicator(TrayBackend backend) {
  auto load = [](const posix::SharedLibrary& so) {
    Indicator i;
    if (!so.loaded()) return i;
    // All or nothing, as for GTK: one missing symbol leaves ok false.
    i.ok = so.bind(i.create, "app_indicator_new") &&
           so.bind(i.set_icon_theme_path, "app_indicator_set_icon_theme_path") &&
           so.bind(i.set_status, "app_indicator_set_status") &&
           so.bind(i.set_title, "app_indicator_set_title") &&
           so.bind(i.set_menu, "app_indicator_set_menu");
    return i;
  };
  if (backend == TrayBackend::ayatana_indicator) {
    static const posix::SharedLibrary so{"libayatana-appindicator3.so.1"};
    static const Indicator lib = load(so);
    return lib;
  }
  static const posix::SharedLibrary so{"libappindicator3.so.1"};
  static const Indicator lib = load(so);
  return lib;
}

// GTK reads the environment while it starts; the runtime's thread may be writing it.
void init_gtk_once() {
  // The outcome of the one gtk_init_check is remembered, so after a failure every later call
  // throws again without retrying.
  static std::once_flag once;
  static bool display = false;
  std::call_once(once, [] {
    std::lock_guard env_lock(common::env::mutex());
    display = gtk().init_check(nullptr, nullptr) != 0;
  });
  if (!display) throw TrayError("GTK could not open the display");
}

class GtkTray final : public Tray {
 public:
  // Checks the libraries before touching GTK, so a missing library is reported as such rather than
  // as a display failure. The menu is built before either backend is set up, because both need
  // menu_widget_.
  GtkTray(TrayBackend backend, TrayMenu menu) : menu_(std::move(menu)) {
    const Gtk& g = gtk();
    if (!g.ok) throw TrayError("GTK 3 (libgtk-3.so.0) could not be loaded");
    if (backend != TrayBackend::status_icon && !indicator(backend).ok) {
      throw TrayError(std::string(tray_backend_name(backend)) + " could not be loaded");
    }
    init_gtk_once();
    build_menu();
    // The indicator finds its icon by theme name in a directory, so the icon path is split:
    // "/opt/app/icons/tray.png" gives dir "/opt/app/icons" and name "tray". GtkStatusIcon takes
    // the full path.
    const std::string dir = menu_.icon.parent_path().string();
    const std::string name = menu_.icon.stem().string();
    if (backend == TrayBackend::status_icon) {
      icon_ = g.status_icon_new_from_file(menu_.icon.c_str());
      if (!icon_) throw TrayError("GtkStatusIcon could not be created");
      g.status_icon_set_name(icon_, menu_.id.c_str());
      g.status_icon_set_title(icon_, menu_.title.c_str());
      g.status_icon_set_tooltip_text(icon_, menu_.title.c_str());
      // The handlers are cast to GCallback; GLib calls them with the signal's own argument list,
      // which their parameters must keep matching.
      connect(icon_, "popup-menu", reinterpret_cast<GCallback>(&GtkTray::on_popup_menu), this);
      connect(icon_, "activate", reinterpret_cast<GCallback>(&GtkTray::on_icon_activate), this);
      g.status_icon_set_visible(icon_, 1);
      description_ = tray_backend_name(backend);
    } else {
      const Indicator& ind = indicator(backend);
      // The indicator's XEmbed fallback scans the default theme's search path for the icon
      // directory and reads past the list's end when it is not there; put it there first.
      if (void* theme = g.icon_theme_get_default()) {
        g.icon_theme_append_search_path(theme, dir.c_str());
      }
      AppIndicator* app =
          ind.create(menu_.id.c_str(), name.c_str(), INDICATOR_CATEGORY_SYSTEM_SERVICES);
      if (!app) throw TrayError("the indicator could not be created");
      ind.set_icon_theme_path(app, dir.c_str());
      ind.set_status(app, INDICATOR_STATUS_ACTIVE);
      ind.set_title(app, menu_.title.c_str());
      // menu_widget_ already exists here because build_menu ran above.
      ind.set_menu(app, menu_widget_);
      description_ = std::string(tray_backend_name(backend)) + ", icon=" + dir + "/" + name;
    }
  }

  // Blocks in gtk_main until quit makes it return.
  void run() override { gtk().main(); }
  void quit() override { gtk().main_quit(); }
  void set_monitors_label(const std::string& label) override {
    gtk().menu_item_set_label(monitors_item_, label.c_str());
  }
  void post(std::function<void()> job) override {
    // The job is moved to the heap and its pointer handed to GLib; run_posted takes it back and
    // deletes it after the single run.
    gtk().idle_add(&GtkTray::run_posted, new std::function<void()>(std::move(job)));
  }
  std::string description() const override { return description_; }

 private:
  static void connect(void* instance, const char* signal, GCallback handler, void* data) {
    gtk().signal_connect_data(instance, signal, handler, data, nullptr, 0);
  }

  // Owning the job through unique_ptr frees it even when it throws. Exceptions are swallowed so
  // that none unwinds through GLib's C frames, and returning 0 removes the idle source after one
  // call.
  static gboolean run_posted(void* data) {
    std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(data));
    try {
      (*job)();
    } catch (...) {
    }
    return 0;  // once
  }

  // data points at one of menu_'s std::function members, which live as long as the tray;
  // exceptions are swallowed as in run_posted.
  static void on_item_activate(GtkWidget*, void* data) {
    try {
      (*static_cast<std::function<void()>*>(data))();
    } catch (...) {
    }
  }

  static void on_popup_menu(void* icon, unsigned button, unsigned time, void* self) {
    auto* tray = static_cast<GtkTray*>(self);
    // gtk_menu_popup places the menu with GTK's status-icon positioning function, given the icon
    // as its data, along with the button and time from the signal.
    gtk().menu_popup(tray->menu_widget_, nullptr, nullptr, gtk().status_icon_position_menu, icon,
                     button, time);
  }

  static void on_icon_activate(void* icon, void* self) {
    // A plain activation opens the same menu, as if by button 1, stamped with the current event's
    // time.
    on_popup_menu(icon, 1, gtk().get_current_event_time(), self);
  }

  // Appends a labelled item; with no action it is greyed out and connected to nothing, as the
  // status and monitors lines are.
  GtkWidget* item(const std::string& label, std::function<void()>* action) {
    GtkWidget* w = gtk().menu_item_new_with_label(label.c_str());
    if (action) {
      connect(w, "activate", reinterpret_cast<GCallback>(&GtkTray::on_item_activate), action);
    } else {
      gtk().widget_set_sensitive(w, 0);
    }
    gtk().menu_shell_append(menu_widget_, w);
    return w;
  }

  // Builds the status line, monitors line, separator, the two actions, separator, then quit. The
  // actions are passed as pointers into menu_, so menu_ must not be moved or reassigned
  // afterwards.
  void build_menu() {
    const Gtk& g = gtk();
    menu_widget_ = g.menu_new();
    item(menu_.status_label, nullptr);
    monitors_item_ = item(menu_.monitors_label, nullptr);
    g.menu_shell_append(menu_widget_, g.separator_menu_item_new());
    item("Open Dashboard", &menu_.open_dashboard);
    item("View Status", &menu_.view_status);
    g.menu_shell_append(menu_widget_, g.separator_menu_item_new());
    item("Quit " + menu_.title, &menu_.quit);
    g.widget_show_all(menu_widget_);
  }

  TrayMenu menu_;  // the actions live here for as long as the widgets point at them
  GtkWidget* menu_widget_ = nullptr;
  GtkWidget* monitors_item_ = nullptr;
  // Set only for the status_icon backend; it stays null under an indicator.
  void* icon_ = nullptr;
  std::string description_;
};

}  // namespace

// Names for messages and description(); a value that matches no case gives "unknown".
const char* tray_backend_name(TrayBackend backend) {
  switch (backend) {
    case TrayBackend::menu_bar:
      return "macOS menu bar";
    case TrayBackend::ayatana_indicator:
      return "AyatanaAppIndicator3";
    case TrayBackend::app_indicator:
      return "AppIndicator3";
    case TrayBackend::status_icon:
      return "GtkStatusIcon";
  }
  return "unknown";
}

// A probe that may load the libraries itself, through the statics in gtk() and indicator(); the
// macOS menu bar never loads here.
bool tray_backend_loads(TrayBackend backend) {
  switch (backend) {
    case TrayBackend::menu_bar:
      return false;
    case TrayBackend::ayatana_indicator:
    case TrayBackend::app_indicator:
      return gtk().ok && indicator(backend).ok;
    case TrayBackend::status_icon:
      return gtk().ok;
  }
  return false;
}

// A variable set to the empty string counts as unset.
bool desktop_session_present() {
  auto set = [](const char* name) {
    auto value = common::env::get(name);
    return value && !value->empty();
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

// Any error, such as /proc not being mounted, gives an empty path rather than an exception.
std::filesystem::path program_file() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

std::unique_ptr<Tray> create_tray(TrayBackend backend, TrayMenu menu) {
  // Rejected before any library is touched; every other failure surfaces as the TrayError that the
  // GtkTray constructor throws.
  if (backend == TrayBackend::menu_bar) throw TrayError("the macOS menu bar exists only on macOS");
  return std::make_unique<GtkTray>(backend, std::move(menu));
}

}  // namespace platform
