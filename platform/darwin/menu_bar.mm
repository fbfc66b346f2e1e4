// The macOS tray: a status item in the menu bar with a text title and the agent's menu. AppKit is
// part of every macOS, so this back end is always available there; GTK back ends are not offered.
//
// Threads: AppKit runs on the main thread; `post` goes through the main dispatch queue.
#import <AppKit/AppKit.h>
#include <mach-o/dyld.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/tray.h"

@interface HalvexMenuTarget : NSObject
@property(nonatomic) std::function<void()>* action;
- (void)fire:(id)sender;
@end

@implementation HalvexMenuTarget
- (void)fire:(id)sender {
  (void)sender;
  try {
    if (self.action) (*self.action)();
  } catch (...) {
  }
}
@end

namespace platform {
namespace {

NSString* ns(const std::string& text) { return [NSString stringWithUTF8String:text.c_str()]; }

class MenuBarTray final : public Tray {
 public:
  explicit MenuBarTray(TrayMenu menu) : menu_(std::move(menu)) {
    [NSApplication sharedApplication];
    [NSApp setActivationPolicy:NSApplicationActivationPolicyAccessory];
    item_ = [[NSStatusBar systemStatusBar] statusItemWithLength:NSVariableStatusItemLength];
    item_.button.title = ns(menu_.menu_bar_title);
    item_.button.toolTip = ns(menu_.title);
    NSMenu* bar_menu = [[NSMenu alloc] initWithTitle:ns(menu_.title)];
    bar_menu.autoenablesItems = NO;
    add(bar_menu, menu_.status_label, nullptr);
    monitors_ = add(bar_menu, menu_.monitors_label, nullptr);
    [bar_menu addItem:[NSMenuItem separatorItem]];
    add(bar_menu, "Open Dashboard", &menu_.open_dashboard);
    add(bar_menu, "View Status", &menu_.view_status);
    [bar_menu addItem:[NSMenuItem separatorItem]];
    add(bar_menu, "Quit " + menu_.title, &menu_.quit);
    item_.menu = bar_menu;
  }

  void run() override { [NSApp run]; }
  void quit() override {
    [NSApp stop:nil];
    // `stop` takes effect after the next event; post one so the run loop returns now.
    NSEvent* wake = [NSEvent otherEventWithType:NSEventTypeApplicationDefined
                                       location:NSZeroPoint
                                  modifierFlags:0
                                      timestamp:0
                                   windowNumber:0
                                        context:nil
                                        subtype:0
                                          data1:0
                                          data2:0];
    [NSApp postEvent:wake atStart:YES];
  }
  void set_monitors_label(const std::string& label) override { monitors_.title = ns(label); }
  void post(std::function<void()> job) override {
    auto* held = new std::function<void()>(std::move(job));
    dispatch_async(dispatch_get_main_queue(), ^{
      std::unique_ptr<std::function<void()>> owned(held);
      try {
        (*owned)();
      } catch (...) {
      }
    });
  }
  std::string description() const override { return "macOS menu bar"; }

 private:
  NSMenuItem* add(NSMenu* to, const std::string& label, std::function<void()>* action) {
    NSMenuItem* entry = [[NSMenuItem alloc] initWithTitle:ns(label)
                                                   action:nil
                                            keyEquivalent:@""];
    if (action) {
      HalvexMenuTarget* target = [HalvexMenuTarget new];
      target.action = action;
      targets_.push_back(target);
      entry.target = target;
      entry.action = @selector(fire:);
      entry.enabled = YES;
    } else {
      entry.enabled = NO;
    }
    [to addItem:entry];
    return entry;
  }

  TrayMenu menu_;
  NSStatusItem* item_ = nil;
  NSMenuItem* monitors_ = nil;
  std::vector<HalvexMenuTarget*> targets_;
};

}  // namespace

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

bool tray_backend_loads(TrayBackend backend) { return backend == TrayBackend::menu_bar; }

bool desktop_session_present() { return true; }

std::filesystem::path program_file() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
  return std::filesystem::path(buffer.c_str());
}

std::unique_ptr<Tray> create_tray(TrayBackend backend, TrayMenu menu) {
  if (backend != TrayBackend::menu_bar) throw TrayError("only the menu bar is offered on macOS");
  return std::make_unique<MenuBarTray>(std::move(menu));
}

}  // namespace platform
