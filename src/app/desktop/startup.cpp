/*
 * Start at login is stored in the desktop's autostart entry, reached through app.autostart(), not
 * in the settings file. get_startup combines that flag with the start-minimized and tray settings.
 * set_start_at_login applies the change and then reads it back. The clear step turns the flag off
 * and records any failure under its label.
 */
#include "app/desktop/startup.h"

#include "app/common/files.h"
#include "app/common/settings.h"

namespace corvane {

std::expected<void, std::string> start_at_login_apply(const framework::App& app, bool on) {
  return on ? app.autostart().enable() : app.autostart().disable();
}

std::expected<bool, std::string> start_at_login_enabled(const framework::App& app) {
  return app.autostart().is_enabled();
}

namespace {

std::expected<StartupState, std::string> get_startup(const framework::App& app, SettingsStore& store) {
  auto at_login = start_at_login_enabled(app);
  if (!at_login) return std::unexpected(at_login.error());
  // An autostart read failure fails the whole answer; the settings parts are not returned on their
  // own.
  return StartupState{.at_login = *at_login, .minimized = store.start_minimized(), .tray = store.tray().value_or(true)};
}

std::expected<bool, std::string> set_start_at_login(bool enabled, const framework::App& app) {
  if (auto applied = start_at_login_apply(app, enabled); !applied) return std::unexpected(applied.error());
  // The answer is read back from autostart, not echoed from the argument, so the page sees the
  // real state after the change.
  return start_at_login_enabled(app);
}

}  // namespace

CommandRows startup_commands() {
  CommandRows rows;
  rows.push_back(command<StartupState>("get_startup", Pool::Main, get_startup, AppRef{}, State<SettingsStore>{"settings"}));
  rows.push_back(command<bool>("set_start_at_login", Pool::Main, set_start_at_login, Arg<bool>{"enabled"}, AppRef{}));
  return rows;
}

void clear_startup(const framework::App& app, std::vector<std::string>& failures) {
  record_failure(failures, "start at login", start_at_login_apply(app, false));
}

}  // namespace corvane
