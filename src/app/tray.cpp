#include "app/tray.h"

#include "app/settings.h"

namespace corvane {

// The tray icon comes with the desktop integration.
std::expected<void, std::string> apply_tray_setting(const framework::App&) { return {}; }

CommandRows tray_commands() {
  CommandRows rows;
  rows.push_back(command<Settings>(
      "set_tray", Pool::Main,
      [](bool enabled, const framework::App& app, SettingsStore& store) {
        Settings copy = store.set_tray(enabled);
        (void)apply_tray_setting(app);  // its failures are notices of their own
        return copy;
      },
      Arg<bool>{"enabled"}, AppRef{}, State<SettingsStore>{"settings"}));
  return rows;
}

void setup_tray(const framework::App& app) {
  app.emplace<TrayState>();
  // The tray menu's handler comes with the tray itself.
  (void)apply_tray_setting(app);
}

}  // namespace corvane
