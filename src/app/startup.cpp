/*
 * Reads and sets start-at-login through the autostart plugin, and reports it together with the
 * startup options kept in the settings store.
 */
#include "app/startup.h"

namespace corvane {

std::expected<void, std::string> start_at_login_apply(const framework::App& app, bool on) {
  return on ? app.autostart().enable() : app.autostart().disable();
}

std::expected<bool, std::string> start_at_login_enabled(const framework::App& app) {
  return app.autostart().is_enabled();
}

CommandResult get_startup(const framework::App& app, SettingsStore& store) {
  auto at_login = start_at_login_enabled(app);
  if (!at_login) return std::unexpected(at_login.error());
  bool minimized = store.start_minimized();
  bool tray = store.tray().value_or(true);
  return base::json::Json{{"at_login", *at_login}, {"minimized", minimized}, {"tray", tray}};
}

CommandResult set_start_at_login(const framework::App& app, bool enabled) {
  if (auto applied = start_at_login_apply(app, enabled); !applied) return std::unexpected(applied.error());
  // Reads the entry back instead of echoing `enabled`, so the reply shows the state the desktop
  // really holds. A failure at either step returns its error text.
  auto now = start_at_login_enabled(app);
  if (!now) return std::unexpected(now.error());
  return *now;
}

}  // namespace corvane
