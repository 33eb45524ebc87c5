#pragma once
// Start at login, held by the desktop's autostart entry rather than the settings file.

#include <expected>
#include <string>

#include "app/command_result.h"
#include "app/settings.h"
#include "framework/app.h"

namespace corvane {

std::expected<void, std::string> start_at_login_apply(const framework::App& app, bool on);
std::expected<bool, std::string> start_at_login_enabled(const framework::App& app);

// {"at_login": bool, "minimized": bool, "tray": bool}, tray unset counting as true.
CommandResult get_startup(const framework::App& app, SettingsStore& store);
// The state read back after the change.
CommandResult set_start_at_login(const framework::App& app, bool enabled);

}  // namespace corvane
