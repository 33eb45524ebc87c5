#pragma once
// Saving a stored session to a file of the user's choosing, and the export's own record.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/battery/battery_records.h"
#include "base/result.h"
#include "framework/app.h"

namespace corvane {

inline constexpr std::string_view kExportFormat = "pellion-telemetry-session";

// The JSON export file.
struct SessionExport {
  std::string format;
  uint32_t version = 1;
  Session session;
  std::vector<Sample> samples;
};

// 2025-03-04T09:05:07.042Z from Unix milliseconds (proleptic Gregorian, UTC).
std::string utc_time_text(uint64_t ms);
// pellion-session-2025-03-04T09-05-07-042Z.csv (or .json).
std::string export_file_name(uint64_t started_at, bool csv);
// The header line, then one line per sample, joined by "\n" with none at the end.
std::string samples_csv(const std::vector<Sample>& samples);
// The export, two spaces per level (Python's json.dumps(indent=2, ensure_ascii=False)).
std::string session_export_text(const Session& session, const std::vector<Sample>& samples);

// A dialog's failure as the battery commands reply it: "URL is not a valid path" for a location
// that is no local file, else the dialog's own text.
std::string dialog_error_text(const framework::DialogError& error);

// true when written, false when the dialog was closed without a choice.
std::expected<bool, std::string> battery_export(const std::string& id, bool csv, const framework::App& app);

}  // namespace corvane

template <>
struct base::json::Describe<corvane::SessionExport> {
  using S = corvane::SessionExport;
  static constexpr std::string_view name = "SessionExport";
  static constexpr auto fields = std::tuple{field("format", &S::format, kRequired),
                                            field("version", &S::version, kRequired),
                                            field("session", &S::session, kRequired),
                                            field("samples", &S::samples, kRequired)};
};
