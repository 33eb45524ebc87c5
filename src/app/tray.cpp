#include "app/tray.h"

namespace corvane {

// The tray icon comes with the desktop integration.
std::expected<void, std::string> apply_tray_setting(const framework::App&) { return {}; }

}  // namespace corvane
