#pragma once
// Shared between the framework's own source files; not part of its interface. Nothing here names
// GTK or WebKit: the application's core runs headless (the tests' applications), and the desktop
// layer (desktop.h) adds the loop and the windows through `Desktop` and `WindowCore`.

#include <atomic>
#include <future>
#include <type_traits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// A window of the desktop layer, as the application's core drives it.
struct WindowCore {
  enum class Request { Show, Hide, Minimize, Unminimize, Focus, Decorations, AlwaysOnTop };

  WindowCore(std::string label, AppCore* app) : label(std::move(label)), app(app) {}
  virtual ~WindowCore() = default;

  const std::string label;
  AppCore* const app;

  // Main thread. `on` is the flag of Decorations and AlwaysOnTop.
  virtual void apply(Request request, bool on) = 0;
  virtual bool visible() const = 0;
  // The address the window's page shows; empty while it has none.
  virtual std::string uri() const = 0;
  virtual void run_script(const std::string& script) = 0;
};

// The desktop's loop under an application; a headless application has none.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Ends the loop (main thread).
  virtual void quit() = 0;
  // Clears what the webview keeps for its pages (App::clear_web_data).
  [[nodiscard]] virtual std::expected<void, Error> clear_web_data() = 0;
};

// Whether `uri` is a page of the private scheme ("corvane://localhost/...").
bool is_private_page(const AppContext& context, std::string_view uri);
// `text` as a JSON string literal (invalid UTF-8 replaced).
std::string js_string(std::string_view text);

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

  std::unique_ptr<Desktop> desktop;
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

  // The pool work of one command's calls, kept for a test to run (testing::HeldCalls).
  struct HeldCalls {
    std::mutex mutex;
    std::optional<std::string> command;
    std::vector<Task> tasks;
  } held_calls;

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
// What a tray host of `app` hands chosen items to.
MenuHandler menu_handler(AppCore& app);

struct AppAccess {
  static AppCore& core(const App& app) { return *app.core_; }
};

// Keeps `task`, the pool work of a call of `command`, when a test holds that command's calls.
bool hold_call(const App& app, std::string_view command, Task& task);

// The program file a desktop entry or a restart starts: the AppImage when the program runs from one
// (running_appimage(); /proc/self/exe is then inside the image's temporary mount, gone after exit),
// else the path /proc/self/exe named when the process started, which after an installed update
// holds the new program.
std::filesystem::path launch_executable();

// The AppImage `image` ($APPIMAGE) when this is an AppImage build (`appimage`) and `program` (the
// program file at start) lies under `appdir` ($APPDIR, the image's mount); else none: a program
// started from another AppImage's terminal inherits that image's variables.
std::optional<std::filesystem::path> appimage_in_use(bool appimage, const char* image, const char* appdir,
                                                     const std::filesystem::path& program);

// Replaces this process with launch_executable() run with `argv`; answers errno when it cannot.
int exec_launch_executable(char* const* argv);

// Plugin services, created by the plugins' init (the desktop's dialogs and clipboard: desktop.h).
std::unique_ptr<DeepLinks> make_deep_links(AppCore& app);
std::unique_ptr<Opener> make_opener(AppCore& app);
std::unique_ptr<Autostart> make_autostart(AppCore& app);
std::unique_ptr<Updater> make_updater(AppCore& app);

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
