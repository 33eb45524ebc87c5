/*
 * Builds the log export from a snapshot of the activity log: a header with the version and the two
 * given times, then one echo line per entry. The export is offered three ways: as JSON entries for
 * the page, copied to the clipboard, or saved to a file the user picks. Each call takes its own
 * snapshot, so entries pushed after that moment are left out.
 */
#include "app/log_export.h"

#include <cerrno>
#include <fstream>

#include <fmt/format.h>

#include "base/activity_log.h"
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

CommandResult get_logs() {
  auto snapshot = base::ActivityLog::instance().snapshot();
  auto entries = base::json::Json::array();
  for (const auto& entry : snapshot.entries) entries.push_back(base::log_entry_json(entry));
  return base::json::Json{{"started_ms", snapshot.started_ms}, {"entries", std::move(entries)}};
}

CommandResult copy_logs(const framework::App& app, const std::string& exported_at, const std::string& started_at) {
  auto& clipboard = app.clipboard();
  auto written = clipboard.write_text(log_export_text(app, exported_at, started_at));
  if (!written) return std::unexpected(written.error());
  // Success replies null; a clipboard error is passed through unchanged.
  return nullptr;
}

CommandResult save_logs(const framework::App& app, const std::string& file_name, const std::string& exported_at,
                        const std::string& started_at) {
  framework::SaveDialogOptions options{.title = "Save logs",
                                       .file_name = file_name,
                                       .directory = std::nullopt,
                                       .filters = {framework::FileFilter{"Text file", {"txt"}}}};
  auto chosen = app.dialog().blocking_save_file(std::move(options));
  // A cancelled dialog replies false, which is neither an error nor the true of a written file.
  if (!chosen) return false;
  // The snapshot is taken now, after the user chose: it holds the entries that exist at this moment.
  std::string text = log_export_text(app, exported_at, started_at);
  // trunc replaces an existing file, and binary keeps the "\n" endings as written.
  std::ofstream out(*chosen, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(base::IoError::last().text());
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  // Checked again after close, so a failed write or flush is reported, not only a failed open.
  if (!out) return std::unexpected(base::IoError::last().text());
  return true;
}

}  // namespace corvane
