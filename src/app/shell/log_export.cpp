#include "app/shell/log_export.h"

#include <fmt/format.h>

#include "base/activity_log.h"
#include "base/atomic_write.h"
#include "base/result.h"

namespace corvane {

std::string log_export_text(std::string_view version, std::string_view exported_at, std::string_view started_at) {
  auto snapshot = base::ActivityLog::instance().snapshot();
  std::string text = fmt::format("Corvane {} \u00b7 Linux \u00b7 {}\nStarted {}\n\n", version, exported_at, started_at);
  for (const auto& entry : snapshot.entries) {
    text += base::echo_line(entry);
    text += '\n';
  }
  return text;
}

std::string log_export_text(const framework::App& app, std::string_view exported_at, std::string_view started_at) {
  return log_export_text(app.context().package.version, exported_at, started_at);
}

CommandResult save_logs(const std::string& file_name, const std::string& exported_at, const std::string& started_at,
                        const framework::App& app) {
  framework::SaveDialogOptions options{.title = "Save logs",
                                       .file_name = file_name,
                                       .directory = std::nullopt,
                                       .filters = {framework::FileFilter{"Text file", {"txt"}}},
                                       .parent = std::nullopt};
  auto choice = app.dialog().blocking_save_file(std::move(options));
  // A failed dialog and a location that is no local file are errors; only a cancel is false.
  if (!choice) return std::unexpected(choice.error().text);
  const auto& chosen = *choice;
  if (!chosen) return false;
  // The snapshot is taken now, after the user chose: it holds the entries that exist at this moment.
  std::string text = log_export_text(app, exported_at, started_at);
  // Written beside and moved over: a save that fails (a full disk, a size limit) leaves the chosen
  // file as it was.
  auto written = base::atomic_write(*chosen, text, base::FileMode::Normal, std::nullopt, base::Sibling::Unique);
  if (!written) return std::unexpected(written.error().text());
  return true;
}

EventRows log_events() { return {event<base::LogEntry>("log-entry")}; }

CommandRows log_commands() {
  CommandRows rows;
  rows.push_back(command<base::ActivityLog::Snapshot>("get_logs", Pool::Main,
                                                      [] { return base::ActivityLog::instance().snapshot(); }));
  rows.push_back(command<void>(
      "copy_logs", Pool::Main,
      [](std::string exported_at, std::string started_at, const framework::App& app) -> CommandResult {
        auto written = app.clipboard().write_text(log_export_text(app, exported_at, started_at));
        if (!written) return std::unexpected(written.error());
        return nullptr;
      },
      Arg<std::string>{"exportedAt"}, Arg<std::string>{"startedAt"}, AppRef{}));
  rows.push_back(command<bool>("save_logs", Pool::Blocking, save_logs, Arg<std::string>{"fileName"},
                               Arg<std::string>{"exportedAt"}, Arg<std::string>{"startedAt"}, AppRef{}));
  return rows;
}

}  // namespace corvane
