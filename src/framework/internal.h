#pragma once
// Shared between the framework's own source files; not part of its interface.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <future>
#include <type_traits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/command.h"
#include "framework/runtime.h"
#include "framework/tray.h"

namespace framework::detail {

void mark_main_thread();

// Log lines of the framework (target "framework").
void log_info(std::string message);
void log_warn(std::string message);

struct WindowCore {
  std::string label;
  AppCore* app = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
};

class DeepLinksImpl;
class OpenerImpl;
class DialogsImpl;
class ClipboardImpl;
class AutostartImpl;
class UpdaterImpl;

struct AppCore {
  AppContext context;
  std::unique_ptr<PathResolver> paths;
  StateRegistry states;
  std::vector<Plugin> plugins;
  CommandTable commands;
  SetupFn setup;
  RunEventFn on_event;

  std::vector<std::string> argv;  // the process's own command line
  bool single_instance = false;
  bool single_instance_deep_link = false;
  SecondInstanceFn on_second;

  GtkApplication* gtk_app = nullptr;
  WebKitWebContext* web_context = nullptr;
  std::mutex windows_mutex;
  std::map<std::string, std::shared_ptr<WindowCore>, std::less<>> windows;
  std::mutex listeners_mutex;
  std::vector<App::EmitListener> listeners;

  std::unique_ptr<DeepLinks> deep_link;
  std::unique_ptr<Opener> opener;
  std::unique_ptr<Dialogs> dialog;
  std::unique_ptr<Clipboard> clipboard;
  std::unique_ptr<Autostart> autostart;
  std::unique_ptr<Updater> updater;

  std::unique_ptr<TrayHost> tray;
  std::mutex menu_mutex;
  std::vector<App::MenuEventFn> menu_handlers;

  bool setup_done = false;
  bool exiting = false;
  std::atomic<bool> loop_ended{false};  // run() has returned: nothing reaches a page any more
  std::atomic<bool> restart_requested{false};
  int exit_code = 0;
  std::weak_ptr<AppCore> self;

  App handle() { return App(self.lock()); }
};

// Hands a chosen menu item to the application's menu handlers (main thread).
void deliver_menu_event(AppCore& app, std::string_view id);
// The AppIndicator host whose items reach `app`'s menu handlers; `libraries` as appindicator_host.
std::unique_ptr<TrayHost> make_tray_host(AppCore& app, std::optional<std::vector<std::string>> libraries);

struct AppAccess {
  static AppCore& core(const App& app) { return *app.core_; }
};

// Plugin services, created by the plugins' init.
std::unique_ptr<DeepLinks> make_deep_links(AppCore& app);
std::unique_ptr<Opener> make_opener(AppCore& app);
std::unique_ptr<Dialogs> make_dialogs(AppCore& app);
std::unique_ptr<Clipboard> make_clipboard();
std::unique_ptr<Autostart> make_autostart(AppCore& app);
std::unique_ptr<Updater> make_updater(AppCore& app);


// The page script that defines the global bridge object.
const char* bridge_script();

// Runs `fn` on the main thread and waits for its result (any thread but main;
// on the main thread it runs at once).
template <typename Fn>
auto run_on_main_and_wait(Fn fn) -> decltype(fn()) {
  if (is_main_thread()) return fn();
  std::promise<decltype(fn())> done;
  auto result = done.get_future();
  post_main([&] {
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      done.set_value();
    } else {
      done.set_value(fn());
    }
  });
  return result.get();
}

}  // namespace framework::detail
