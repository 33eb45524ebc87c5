// A stored session saved to a file of the user's choosing: CSV (one line per sample) or the JSON
// export that the import reads back.

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "app/battery/battery.h"
#include "app/battery/battery_export.h"
#include "base/atomic_write.h"
#include "base/file.h"

namespace corvane {
namespace {

// Days since 1970-01-01 to a proleptic Gregorian date, in 64 bits over the whole u64 range of
// milliseconds (years past 9999 in full).
struct Civil {
  // The year is signed and 64-bit, so years past 9999 fit.
  int64_t year;
  unsigned month, day;
};

// Works in years that start in March, so a leap day falls at a year's end: eras are split with a
// division that rounds down for negative days, then the year, day and a month index counted from
// March. Month indices 10 and 11 become January and February, which belong to the next year, hence
// `y + (m <= 2)`.
Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const uint64_t doe = static_cast<uint64_t>(z - era * 146097);
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{y + (m <= 2), m, d};
}

// Text without a comma, quote or line break is kept as it is; otherwise it is quoted with each
// quote doubled: a"b becomes "a""b".
std::string csv_cell(std::string_view text) {
  if (text.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

template <class T>
std::string cell(const std::optional<T>& v) {
  // The unary plus promotes a one-byte value, so a charge reading prints as a number and not as a
  // character; an absent value gives an empty cell.
  return v ? fmt::format("{}", +*v) : std::string();
}

// Unknown and Idle both fall through to "idle".
const char* phase_word(uint8_t status, std::optional<bool> vbus) {
  switch (charger_phase(status, vbus)) {
    case ChargerPhase::NoBattery: return "no battery detected";
    case ChargerPhase::Full: return "full";
    case ChargerPhase::Trickle: return "trickle";
    case ChargerPhase::ConstantCurrent: return "constant current";
    case ChargerPhase::ConstantVoltage: return "constant voltage";
    case ChargerPhase::Recharge: return "recharge";
    case ChargerPhase::PausedDieTemp: return "paused (die temp)";
    case ChargerPhase::Supplement: return "supplement";
    default: return "idle";
  }
}

// Adds seven cells, each after a comma, in the header's column order; the phase cell stays empty
// without a charger status.
void half_cells(std::string& line, const HalfSample& h) {
  line += "," + cell(h.soc) + "," + cell(h.voltage_mv) + "," + cell(h.current_ma) + "," + cell(h.temp_cdeg) + ",";
  if (h.chg_status) line += phase_word(*h.chg_status, h.vbus);
  line += "," + cell(h.tte_min) + "," + cell(h.ttf_min);
}

// A spreadsheet must not take an error text for a formula.
std::string errors_cell(const std::vector<std::string>& errors) {
  // Errors are joined with "; "; a joined text starting with =, +, -, @, tab or CR gets a leading
  // apostrophe, so "=x" becomes "'=x" before CSV quoting.
  std::string joined;
  for (size_t i = 0; i < errors.size(); ++i) joined += (i ? "; " : "") + errors[i];
  if (!joined.empty() && std::string_view("=+-@\t\r").find(joined.front()) != std::string_view::npos)
    joined.insert(joined.begin(), '\'');
  return csv_cell(joined);
}

}  // namespace

std::string utc_time_text(uint64_t ms) {
  // Unsigned division splits the time into whole days and milliseconds of the day, so 1000 gives
  // 1970-01-01T00:00:01.000Z; the year is zero-padded to at least four digits.
  const uint64_t days = ms / 86400000;
  const uint64_t rest = ms % 86400000;
  Civil c = civil_from_days(static_cast<int64_t>(days));
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", c.year, c.month, c.day, rest / 3600000,
                     rest / 60000 % 60, rest / 1000 % 60, rest % 1000);
}

std::string export_file_name(uint64_t started_at, bool csv) {
  std::string stamp = utc_time_text(started_at);
  // Every colon and dot of the time stamp becomes a dash, so the only dot left in the name is the
  // extension's.
  for (char& c : stamp)
    if (c == ':' || c == '.') c = '-';
  return fmt::format("pellion-session-{}.{}", stamp, csv ? "csv" : "json");
}

std::string samples_csv(const std::vector<Sample>& samples) {
  // Eighteen columns: each sample line gives time and epoch, seven per half, then combined charge
  // and errors.
  std::string text =
      "time,epoch_ms,left_soc,left_mv,left_ma,left_cdeg,left_phase,left_tte_min,left_ttf_min,right_soc,right_mv,"
      "right_ma,right_cdeg,right_phase,right_tte_min,right_ttf_min,combined_soc,errors";
  for (const Sample& s : samples) {
    std::string line = utc_time_text(s.t) + "," + std::to_string(s.t);
    half_cells(line, s.left);
    half_cells(line, s.right);
    line += "," + cell(s.combinedSoc) + "," + errors_cell(s.errors);
    text += "\n" + line;
  }
  return text;
}

std::string session_export_text(const Session& session, const std::vector<Sample>& samples) {
  // The format and version 1 are always written, so the import can recognise the file.
  return base::json::dump_file(base::json::to_json(SessionExport{std::string(kExportFormat), 1, session, samples}));
}

// Reads the summary before opening the blocking save dialog; an unknown or unreadable id fails
// with "No such session" and shows no dialog.
std::expected<bool, std::string> battery_export(const std::string& id, bool csv, const framework::App& app) {
  auto& store = app.state<BatteryStore>();
  auto summary = read_session(store, id);
  if (!summary) return std::unexpected("No such session");
  std::string ext = csv ? "csv" : "json";
  framework::SaveDialogOptions options{.title = "Export session",
                                       .file_name = export_file_name(summary->startedAt, csv),
                                       .directory = std::nullopt,
                                       .filters = {framework::FileFilter{csv ? "CSV file" : "JSON file", {ext}}},
                                       .parent = std::nullopt};
  auto choice = app.dialog().blocking_save_file(std::move(options));
  // A failed dialog and a location that is no local file are errors; only a cancel is false.
  if (!choice) return std::unexpected(dialog_error_text(choice.error()));
  const auto& chosen = *choice;
  if (!chosen) return false;
  // The samples as they are after the dialog closed.
  auto samples = read_session_samples(store, id);
  std::string text = csv ? samples_csv(samples) : session_export_text(*summary, samples);
  // The whole text is written through `base::atomic_write`; its error text becomes the reply.
  if (auto written = base::atomic_write(*chosen, text, base::FileMode::Normal, std::nullopt, base::Sibling::Unique); !written) return std::unexpected(written.error().text());
  return true;
}

std::string dialog_error_text(const framework::DialogError& error) {
  // Uses the dialog's `not_local` flag to choose the fixed text; otherwise the dialog's own text
  // is passed on.
  return error.not_local ? std::string("URL is not a valid path") : error.text;
}

}  // namespace corvane
