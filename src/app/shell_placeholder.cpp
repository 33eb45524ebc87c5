// Stand-ins for the shell's setup, dispatcher and exit handling, so the window
// runs before the shell lands. The shell's own files replace this one.

#include <expected>
#include <string>

#include "app/config.h"
#include "app/logs.h"
#include "base/activity_log.h"
#include "framework/app.h"

namespace corvane {

std::expected<void, std::string> setup(framework::App& app) {
  base::install_log_sink(forward_log_entry([app](std::string_view event, const base::json::Json& payload) {
    app.emit_json(event, payload);
    return std::expected<void, std::string>{};
  }));
  base::push_log_entry(base::new_log_entry(base::LogLevel::Info, "corvane::app", "Corvane 2.1.1 started"));
  auto window = app.window("main");
  if (!window) return std::unexpected(std::string("window main not found"));
  if (auto shown = window->show(); !shown) return std::unexpected(shown.error().text());
  return {};
}

bool dispatch_command(const framework::App& app, framework::Invoke& invoke) {
  if (invoke.command() == "app_version") {
    invoke.resolve_json(app.context().package.version);
    return true;
  }
  return false;
}

void on_run_event(framework::App&, const framework::RunEvent&) {}

}  // namespace corvane
