#pragma once
// The application's built-in configuration: identity, the one window, the
// local-file scope, plugin settings and the framework operations the page may
// call. Everything is a constant of the build; nothing is read at run time.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "corvane_version.h"
#include "framework/context.h"

// The interface's compressed files and the window icon, generated at build time.
framework::AssetTable corvane_ui_assets();
std::span<const std::uint8_t> corvane_window_icon_rgba();

namespace corvane {

inline constexpr const char* kProductName = "Corvane";
inline constexpr const char* kIdentifier = "com.norvik.corvane";
// Where a freeze report is sent (the e-mail prepared by send_freeze_report).
inline constexpr const char* kSupportEmail = "support@norvik.io";

// The main window: hidden at creation, 960 x 680, at least 640 x 480.
framework::WindowConfig main_window_config();
// The folders the page may load local files from (icons of desktop applications).
framework::AssetScope asset_scope();
// The self-update feed and the key its files must be signed with.
framework::UpdaterConfig updater_config();
// The framework operations the page may call, all limited to window "main".
std::vector<framework::AllowEntry> allow_list();

// Builds the context around an asset table and its script hash list.
framework::AppContext generated_context(framework::AssetTable assets, std::vector<std::string> script_hashes);
// The context with the embedded interface.
framework::AppContext build_app_context();

}  // namespace corvane
