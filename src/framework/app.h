#pragma once
// The desktop application: builder, running application, windows and events.
//
//   framework::Builder builder;
//   builder.plugin(framework::plugins::single_instance(on_second_instance))
//          .plugin(framework::plugins::deep_link())
//          ...;
//   builder.commands(command_rows()).setup(setup);
//   auto app = builder.build(std::move(context));   // fatal on failure
//   return app->run(on_run_event);                   // the loop's exit status
//
// App is a cheap handle to the one running application; copy it freely and use
// it from any thread unless a member says otherwise.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/context.h"
#include "framework/invoke.h"
#include "framework/paths.h"
#include "framework/plugins.h"
#include "framework/state.h"

namespace framework {

namespace detail {
struct AppCore;
struct WindowCore;
struct AppAccess;
}  // namespace detail

struct CommandRow;
class TrayHost;

struct Error {
  std::string message;
  std::string text() const { return message; }
  std::string debug() const;  // Error { message: "..." }
};

// A webview window. Requests from other threads are carried to the main loop;
// from the main thread they take effect at once.
class Window {
 public:
  explicit Window(std::shared_ptr<detail::WindowCore> core) : core_(std::move(core)) {}

  const std::string& label() const;
  [[nodiscard]] std::expected<void, Error> show();
  [[nodiscard]] std::expected<void, Error> hide();
  [[nodiscard]] std::expected<void, Error> minimize();
  [[nodiscard]] std::expected<void, Error> unminimize();
  [[nodiscard]] std::expected<void, Error> set_focus();
  [[nodiscard]] std::expected<void, Error> set_decorations(bool on);
  [[nodiscard]] std::expected<void, Error> set_always_on_top(bool on);
  // Main thread only: whether the window is mapped on screen.
  bool is_visible() const;
  // The address the webview shows now (main thread only).
  std::string url() const;
  // Runs a script in the page (any thread; fire and forget).
  void eval(std::string script);

 private:
  std::shared_ptr<detail::WindowCore> core_;
};

// Events of the running loop.
struct RunEvent {
  enum class Kind {
    Ready,          // the loop runs and setup has returned
    ExitRequested,  // an exit was asked for; the loop is about to end
    Exit,           // the loop has ended; the last event
  };
  Kind kind = Kind::Ready;
  int exit_code = 0;
};

using RunEventFn = std::function<void(App&, const RunEvent&)>;
using SetupFn = std::function<std::expected<void, std::string>(App&)>;

class App {
 public:
  explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  const AppContext& context() const;
  const PathResolver& path() const;

  // Shared states (see state.h).
  StateRegistry& states() const;
  template <typename T>
  bool manage(T value) const { return states().manage<T>(std::move(value)); }
  template <typename T, typename... Args>
  bool emplace(Args&&... args) const { return states().emplace<T>(std::forward<Args>(args)...); }
  template <typename T>
  T& state() const { return states().state<T>(); }
  template <typename T>
  T* try_state() const { return states().try_state<T>(); }
  template <typename Interface>
  std::vector<Interface*> provided() const { return states().provided<Interface>(); }

  // The webview window with that label, if it exists.
  std::optional<Window> window(std::string_view label) const;

  // Sends an event to every page listening for `name`; `json_text` is the
  // payload as compact JSON. Any thread. Fails, sending nothing, for a name other than letters,
  // digits, '-', '/', ':' and '_', and once the loop has ended (no page will run the event); the
  // caller logs it.
  std::expected<void, Error> emit(std::string_view name, std::string json_text) const;
  std::expected<void, Error> emit_json(std::string_view name, const Json& payload) const;
  // Hears every emit (name, compact JSON) on the emitting thread, before the page does: the native
  // side's own listeners, such as the tests'. Kept for the application's life.
  using EmitListener = std::function<void(std::string_view name, const std::string& json_text)>;
  void listen(EmitListener listener) const;

  // The platform's status area; null for an application that has none (a headless one unless its
  // test gave it one).
  TrayHost* tray() const;
  // Adds a handler that hears every chosen menu item of the application, the tray's included, by
  // id, on the main thread. Kept for the application's life.
  using MenuEventFn = std::function<void(const App&, std::string_view id)>;
  void on_menu_event(MenuEventFn handler) const;

  // Plugin services; stop the program when their plugin was not registered.
  DeepLinks& deep_link() const;
  Opener& opener() const;
  Dialogs& dialog() const;
  Clipboard& clipboard() const;
  Autostart& autostart() const;
  Updater& updater() const;
  // The registered plugins' names in registration order.
  std::vector<std::string> plugin_names() const;

  // Ends the loop with `code` (any thread); the run-event callback sees
  // ExitRequested and then Exit.
  void exit(int code) const;
  // Ends the loop like exit(0) and then starts the program again with the same
  // arguments (the process image is replaced after the run-event callback), from the AppImage when
  // it runs from one.
  void restart() const;
  // Clears what the webview keeps for its pages (local storage, caches, cookies, ...) through
  // WebKit, which owns those files while it runs; returns when WebKit is done. On the main thread
  // the loop runs on meanwhile, as under a modal dialog. An application without a webview has
  // nothing to clear.
  [[nodiscard]] std::expected<void, Error> clear_web_data() const;

  // Runs the loop on the calling (main) thread until it ends; returns the exit
  // status. Call once.
  int run(RunEventFn on_event);

  // The private-scheme address of a page ("corvane://localhost/index.html").
  std::string page_url(std::string_view page) const;

 private:
  friend class Builder;
  friend struct detail::AppAccess;
  std::shared_ptr<detail::AppCore> core_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& plugin(Plugin plugin);
  // The application's command rows, after the framework's own operations.
  Builder& commands(std::vector<CommandRow> rows);
  Builder& setup(SetupFn setup);

  // Initialises GTK, the plugins (in order) and the windows of the context.
  // A later launch of a single-instance application ends the process here with
  // status 0 after handing its arguments over.
  [[nodiscard]] std::expected<App, Error> build(AppContext context);

 private:
  std::unique_ptr<detail::AppCore> core_;
};

}  // namespace framework
