#pragma once
// The commands that read or change the settings; each replies with the whole record as it is
// right after the change.

#include <cstdint>
#include <optional>
#include <string>

#include "app/command_result.h"
#include "app/settings.h"
#include "framework/app.h"

namespace corvane {

CommandResult get_settings(SettingsStore& store);
CommandResult set_pinned(std::optional<PinKey> pinned, SettingsStore& store);
CommandResult set_update_check(bool enabled, SettingsStore& store);
CommandResult set_theme(Theme theme, SettingsStore& store);
CommandResult set_start_minimized(bool enabled, SettingsStore& store);
CommandResult set_vexa_staging(bool enabled, SettingsStore& store);
// After the file was written, applies smart layers, so a link for the focused application takes
// effect at once.
CommandResult link_smart_layer(uint8_t layer, std::string app_id, std::optional<std::string> name,
                               const framework::App& app, SettingsStore& store);

}  // namespace corvane
