#pragma once
// Bringing a session back into the store from its JSON export.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/battery/battery.h"
#include "app/battery/battery_export.h"

namespace corvane {

// Chooses the id (the export's own when well-formed and free, else one from startedAt), writes
// the samples and then the summary; on a failure removes what it created.
[[nodiscard]] std::expected<Session, base::IoError> import_session(BatteryStore& store, const SessionExport& file);
// An export file's text checked and read: the export, or the sentence the import answers with.
[[nodiscard]] std::expected<SessionExport, std::string> read_export_text(std::string_view text);
// The largest export file the import reads (1 GiB); a larger one is refused before it is read.
inline constexpr uint64_t kImportFileLimit = uint64_t(1) << 30;
// Reads and checks one export file of at most `limit` bytes, then imports it; the stored summary or
// the error sentence.
[[nodiscard]] std::expected<Session, std::string> import_file(BatteryStore& store, const std::filesystem::path& path,
                                                              uint64_t limit = kImportFileLimit);
// The command: null when the dialog was closed without a choice.
std::expected<std::optional<Session>, std::string> battery_import(const framework::App& app);

}  // namespace corvane
