#pragma once
// The program's logger behind the facade, and the sink that feeds the interface's live log.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/activity_log.h"
#include "base/log.h"
#include "framework/app.h"

namespace corvane {

// Fixed at build time: no file, option or environment variable changes it.
inline constexpr std::string_view LOG_FILTER =
    "info,dorn=debug,dorn_core=debug,dorn_ble=debug,dorn_hid_proto=debug,dorn_vexa=debug,dorn_smp=debug,"
    "dorn_update=debug,dorn_wired=debug";

// LOG_FILTER parsed once, on first use.
const std::vector<base::LogDirective>& log_directives();

// Turns every record that passes the filter into an activity-log entry.
class AppLogger final : public base::Logger {
 public:
  bool enabled(base::Level level, std::string_view target) const override;
  void log(base::Level level, std::string_view target, std::string message) override;
};

// Creates the activity log (taking its start stamp), installs AppLogger and sets the facade's maximum
// level from the filter (Debug). Called first thing by run(). When a logger was installed already,
// that logger and the maximum level stay as they are.
void install_logger();

// Sends an event to the interface; the error is a text.
using EmitFn = std::function<std::expected<void, std::string>(std::string_view event, const base::json::Json& payload)>;

// The sink setup installs: each new entry goes to the interface as "log-entry". A failed emit is
// reported on standard error and not retried.
base::LogSink forward_log_entry(EmitFn emit);

// Setup's first step: the interface receives every new activity-log entry from here on; the start
// notice "Corvane {version} started" goes to the log directly, past the log filter.
void setup_logs(const framework::App& app);

}  // namespace corvane
