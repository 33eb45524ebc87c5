#pragma once
// The settings module's commands; each replies with the whole record as it is right after the
// change. The module's setup step reads "settings.json"; clearing data resets the record and
// deletes the file.

#include <string>
#include <vector>

#include "app/common/command_result.h"
#include "framework/app.h"

namespace corvane {

CommandRows settings_commands();

// Setup step: registers `SettingsStore` from the configuration directory's "settings.json".
std::expected<void, std::string> setup_settings(const framework::App& app);

// Clear step "settings": resets the record, deletes "settings.json.tmp" and "settings.json".
void clear_settings(const framework::App& app, std::vector<std::string>& failures);

}  // namespace corvane
