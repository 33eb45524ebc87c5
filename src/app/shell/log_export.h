#pragma once
// The activity log for the interface: the stored entries (`get_logs`) and the export text for
// support, put on the clipboard (`copy_logs`) or saved to a file the user picks (`save_logs`).
//
// Export text:
//   Corvane {version} · Linux · {exportedAt}
//   Started {startedAt}
//   <empty line>
//   one echo line per entry, oldest first

#include <string>
#include <string_view>

#include "app/common/command_result.h"
#include "app/common/events.h"
#include "framework/app.h"

namespace corvane {

std::string log_export_text(std::string_view version, std::string_view exported_at, std::string_view started_at);
std::string log_export_text(const framework::App& app, std::string_view exported_at, std::string_view started_at);

// true when written, false when the dialog was cancelled, or an error text. Blocks until the user
// has chosen: run it off the main thread.
CommandResult save_logs(const std::string& file_name, const std::string& exported_at, const std::string& started_at,
                        const framework::App& app);

// get_logs ({"started_ms", "entries"}), copy_logs (null, or the clipboard's error text), save_logs.
CommandRows log_commands();

// "log-entry": every new activity-log entry.
EventRows log_events();

}  // namespace corvane
