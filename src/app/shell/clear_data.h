#pragma once
// `clear_app_data`: back to the state of a first start, then a restart.
//
// Every module's clear step is tried even when an earlier one failed; each failure is recorded as
// "{label}: {error}" and they are joined with "; " in the reply. Steps and labels, in order:
//   webview             the webview's own storage (local storage, caches), cleared by WebKit
//   settings            reset the record, delete settings.json.tmp and settings.json
//   heatmaps            the data directory's "heatmaps" folder
//   battery recordings  stop a running recording, empty the index, the "battery" folder
//   Vexa sign-in        the account and its file
//   Vexa cache          "layouts", "icons", metadata.json.tmp, metadata.json (first error ends it)
//   start at login      turned off
// then the configuration, data and cache directories are removed when empty. Nothing is cleared
// while a flash runs: the restart would cut a firmware write and could leave a keyboard half in
// its bootloader.

#include <string>
#include <vector>

#include "app/common/command_result.h"
#include "framework/app.h"

namespace corvane {

inline constexpr std::string_view kFlashRunning = "A flash is already running.";

// The steps above; returns the failure entries in step order.
std::vector<std::string> clear_stored_data(const framework::App& app);

// Refuses during a flash; otherwise clears, logs the outcome and, when nothing failed, restarts the
// program through the normal exit handling (the command then gets no reply).
CommandResult clear_app_data(const framework::App& app, bool& restarting);

// clear_app_data.
CommandRows clear_data_commands();

}  // namespace corvane
