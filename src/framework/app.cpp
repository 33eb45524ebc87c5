// The application's core: its states, services, windows and events as the rest of the program
// sees them. It names no GTK or WebKit: the desktop layer (desktop.cpp) adds the loop, the windows
// and their pages through detail::Desktop and detail::WindowCore, and a headless application (the
// tests') runs without them.

#include <algorithm>

#include <fmt/format.h>

#include "base/fatal.h"
#include "base/log.h"
#include "framework/internal.h"

namespace framework {

namespace detail {

constexpr std::string_view kLog = "corvane_lib::framework";

void log_info(std::string message) { base::log(base::Level::Info, kLog, std::move(message)); }
void log_warn(std::string message) { base::log(base::Level::Warn, kLog, std::move(message)); }

bool is_private_page(const AppContext& context, std::string_view uri) {
  std::string prefix = context.scheme + "://" + context.host + "/";
  return uri.starts_with(prefix) || uri == prefix.substr(0, prefix.size() - 1);
}

// Encodes `text` as a quoted JSON string, which a page can also read as a JavaScript string
// literal. It is used both to build scripts and to quote values in messages.
std::string js_string(std::string_view text) {
  std::string out;
  base::json::write_string(out, text);
  return out;
}

}  // namespace detail

using detail::AppCore;
using detail::WindowCore;

std::string Error::debug() const { return fmt::format("Error {{ message: {} }}", detail::js_string(message)); }

// ---- Window --------------------------------------------------------------------

const std::string& Window::label() const { return core_->label; }

namespace {

// A missing window core is the only failure. Otherwise the request is handed to `on_main`, and
// success is returned before the request has been applied. The lambda holds its own `shared_ptr`,
// so the window core stays alive until the request runs.
std::expected<void, Error> window_request(const std::shared_ptr<WindowCore>& core, const char* what,
                                          WindowCore::Request request, bool on = false) {
  if (!core) return std::unexpected(Error{"window not found"});
#ifdef CORVANE_E2E
  // Only end-to-end builds log each request, by window label.
  detail::log_info(fmt::format("window {}: {}", core->label, what));
#else
  (void)what;
#endif
  on_main([core, request, on] { core->apply(request, on); });
  return {};
}

}  // namespace

std::expected<void, Error> Window::show() { return window_request(core_, "show", WindowCore::Request::Show); }
std::expected<void, Error> Window::hide() { return window_request(core_, "hide", WindowCore::Request::Hide); }
std::expected<void, Error> Window::minimize() {
  return window_request(core_, "minimize", WindowCore::Request::Minimize);
}
std::expected<void, Error> Window::unminimize() {
  return window_request(core_, "unminimize", WindowCore::Request::Unminimize);
}
std::expected<void, Error> Window::set_focus() { return window_request(core_, "focus", WindowCore::Request::Focus); }
std::expected<void, Error> Window::set_decorations(bool on) {
  return window_request(core_, on ? "decorations on" : "decorations off", WindowCore::Request::Decorations, on);
}
std::expected<void, Error> Window::set_always_on_top(bool on) {
  return window_request(core_, on ? "always on top" : "not always on top", WindowCore::Request::AlwaysOnTop, on);
}
bool Window::is_visible() const { return core_->visible(); }
std::string Window::url() const { return core_->uri(); }
// No result or error comes back; the script is moved into the queued call.
void Window::eval(std::string script) {
  on_main([core = core_, script = std::move(script)] { core->run_script(script); });
}

// ---- App ----------------------------------------------------------------------------
// ---- App ----------------------------------------------------------------------------

const AppContext& App::context() const { return core_->context; }
const PathResolver& App::path() const { return *core_->paths; }
StateRegistry& App::states() const { return core_->states; }
std::string App::page_url(std::string_view page) const { return core_->context.page_url(page); }

// The lookup runs under `windows_mutex`. The returned `Window` shares the window's core, which
// keeps that core alive after it leaves the map.
std::optional<Window> App::window(std::string_view label) const {
  std::lock_guard lock(core_->windows_mutex);
  auto it = core_->windows.find(label);
  if (it == core_->windows.end()) return std::nullopt;
  return Window(it->second);
}

// Listeners are called in the order they were added, on the thread that calls `emit`, for every
// accepted event, before any page gets it.
void App::listen(EmitListener listener) const {
  std::lock_guard lock(core_->listeners_mutex);
  core_->listeners.push_back(std::move(listener));
}

std::expected<void, Error> App::emit(std::string_view name, std::string json_text) const {
  // Names are limited to ASCII letters, digits and `-/:_`: `update:progress` passes, while `update
  // progress` or an empty name fails.
  const bool valid = !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
  if (!valid)
    return std::unexpected(
        Error{fmt::format("invalid event name {}: only letters, digits, '-', '/', ':' and '_' are allowed", detail::js_string(name))});
  // Once the loop has ended, neither listeners nor windows are reached.
  if (core_->loop_ended) return std::unexpected(Error{"the event loop has ended"});
  {
    std::lock_guard lock(core_->listeners_mutex);
    // Listeners run synchronously, on the caller's thread, with `listeners_mutex` held.
    for (const auto& listener : core_->listeners) listener(name, json_text);
  }
  // The payload travels as a string literal and is parsed in the page, so a
  // malformed payload can only fail to parse, never run as script.
  std::string script = fmt::format(
      "window.__CORVANE_INTERNALS__&&window.__CORVANE_INTERNALS__.dispatch({},JSON.parse({}))",
      detail::js_string(name), detail::js_string(json_text.empty() ? "null" : json_text));
  // Copied so that the queued call keeps the core alive even if this `App` goes away.
  auto core = core_;
  on_main([core, script = std::move(script)] {
    std::lock_guard lock(core->windows_mutex);
    for (auto& [label, window] : core->windows) {
      // Only windows showing the application's own scheme and host receive the event; external
      // pages are skipped.
      if (detail::is_private_page(core->context, window->uri())) window->run_script(script);
    }
  });
  return {};
}

// The payload is serialised compactly and then goes through the same checks as `emit`.
std::expected<void, Error> App::emit_json(std::string_view name, const Json& payload) const {
  return emit(name, base::json::dump_compact(payload));
}

namespace {
// A missing plugin goes to `base::fatal` instead of returning an error; the message names the
// plugin, such as `clipboard-manager`.
template <typename T>
T& service(const std::unique_ptr<T>& ptr, const char* plugin) {
  if (!ptr) base::fatal(fmt::format("plugin {} is not registered", plugin));
  return *ptr;
}
}  // namespace

DeepLinks& App::deep_link() const { return service(core_->deep_link, "deep-link"); }
Opener& App::opener() const { return service(core_->opener, "opener"); }
Dialogs& App::dialog() const { return service(core_->dialog, "dialog"); }
Clipboard& App::clipboard() const { return service(core_->clipboard, "clipboard-manager"); }
Autostart& App::autostart() const { return service(core_->autostart, "autostart"); }
Updater& App::updater() const { return service(core_->updater, "updater"); }

// Unlike the services above, an absent tray is returned as null rather than treated as fatal.
TrayHost* App::tray() const { return core_->tray.get(); }

void App::on_menu_event(MenuEventFn handler) const {
  std::lock_guard lock(core_->menu_mutex);
  core_->menu_handlers.push_back(std::move(handler));
}

namespace detail {
// Handlers are copied under the lock and called outside it, so a handler may register another one;
// the new handler sees only later events.
void deliver_menu_event(AppCore& app, std::string_view id) {
  std::vector<App::MenuEventFn> handlers;
  {
    std::lock_guard lock(app.menu_mutex);
    handlers = app.menu_handlers;
  }
  const App handle = app.handle();
  for (const auto& handler : handlers) handler(handle, id);
}

MenuHandler menu_handler(AppCore& app) {
  // A tray host belongs to the application's core, which outlives every menu it builds.
  return [core = &app](std::string_view id) { deliver_menu_event(*core, id); };
}
}  // namespace detail

// Names come in the order `plugins` holds them.
std::vector<std::string> App::plugin_names() const {
  std::vector<std::string> names;
  for (const auto& p : core_->plugins) names.push_back(p.name);
  return names;
}

// Runs on the main thread; the `exiting` flag makes every call after the first a no-op, so the
// first code wins. The `ExitRequested` event is sent before the desktop quits, and a headless
// application only records the code.
void App::exit(int code) const {
  auto core = core_;
  on_main([core, code] {
    if (core->exiting) return;
    core->exiting = true;
    core->exit_code = code;
    App handle(core);
    if (core->on_event) core->on_event(handle, RunEvent{RunEvent::Kind::ExitRequested, code});
    if (core->desktop) core->desktop->quit();
  });
}

// The flag is set at once, before `exit` queues its work. If an exit is already under way, its
// code stays, but the restart flag is still set.
void App::restart() const {
  core_->restart_requested = true;
  exit(0);
}

// Without a desktop there is no web data, so this succeeds at once.
std::expected<void, Error> App::clear_web_data() const {
  if (!core_->desktop) return {};
  return core_->desktop->clear_web_data();
}

}  // namespace framework
