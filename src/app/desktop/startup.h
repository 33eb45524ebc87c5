#pragma once
// Start at login, held by the desktop's autostart entry rather than the settings file.

#include <expected>
#include <string>
#include <vector>

#include "app/common/command_result.h"
#include "base/json.h"
#include "framework/app.h"

namespace corvane {

// What `get_startup` answers; tray unset in the settings counts as true.
struct StartupState {
  bool at_login = false;
  bool minimized = false;
  bool tray = true;
};

std::expected<void, std::string> start_at_login_apply(const framework::App& app, bool on);
std::expected<bool, std::string> start_at_login_enabled(const framework::App& app);

// get_startup, set_start_at_login (the state read back after the change).
CommandRows startup_commands();

// Clear step "start at login": turned off.
void clear_startup(const framework::App& app, std::vector<std::string>& failures);

}  // namespace corvane

template <>
struct base::json::Describe<corvane::StartupState> {
  using S = corvane::StartupState;
  static constexpr std::string_view name = "StartupState";
  static constexpr auto fields =
      std::tuple{field("at_login", &S::at_login), field("minimized", &S::minimized), field("tray", &S::tray)};
};
