/*
 * Reads a freeze report from the connected keyboard, writes it into the Downloads folder,
 * optionally opens a prepared e-mail, reveals the file, and marks the keyboard's record as
 * reported. save_freeze_report drives the sequence. It checks the stamp, copies the live keyboard
 * and a request handle out under the connection lock, then does the slow reads and file work
 * without that lock. Afterwards it looks at the connection again. It marks the record, and clears
 * the notice, only if the same keyboard is still live.
 */
#include "app/diagnostics/freeze_report_file.h"

#include <fmt/format.h>

#include "app/connection/connection.h"
#include "app/connection/device_map.h"
#include "app/diagnostics/freeze.h"
#include "app/diagnostics/session_reads.h"
#include "app/common/config.h"
#include "base/activity_log.h"
#include "base/atomic_write.h"
#include "base/file.h"
#include "base/log.h"
#include "base/percent.h"

namespace corvane {
namespace {

constexpr std::string_view kKeyboardLog = "corvane::keyboard";
constexpr std::string_view kFreezeLog = "corvane_lib::freeze";
constexpr std::string_view kInvalidName = "Invalid report name.";
constexpr std::string_view kNotConnected = "The keyboard is not connected.";

// A copy of what the report needs, so the connection lock is not held during the keyboard reads.
struct LiveKeyboard {
  std::string id;
  std::optional<std::string> serial;
  std::string name;
  cvn::transport::RequestSender requests;
};

// The connected keyboard and a handle for its session's requests, when a live session is open.
std::optional<LiveKeyboard> live_keyboard(ConnectionState& connection) {
  auto c = connection.inner.lock();
  // Only a Ready phase with both a session and a device counts. Any other state reads as not
  // connected.
  if (c->current.status != ConnectionPhase::Ready || !c->session || !c->current.device) return std::nullopt;
  const DeviceInfo& device = *c->current.device;
  return LiveKeyboard{device.id, device.serial, device_display_name(device), c->session->requests()};
}

void log_entry(base::LogLevel level, std::string message, std::string device, std::optional<std::string> detail = {}) {
  auto entry = base::new_log_entry(level, kKeyboardLog, message);
  entry.device = std::move(device);
  entry.detail = std::move(detail);
  base::push_log_entry(std::move(entry));
}

}  // namespace

bool valid_report_stamp(std::string_view stamp) {
  // Stamps are 1 to 64 ASCII letters, digits, underscores or hyphens, so a stamp cannot add a
  // separator or a dot to the file name. run_7 passes; a/b and .. fail.
  if (stamp.empty() || stamp.size() > 64) return false;
  for (const char c : stamp) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The stamp run_7 gives corvane-report-run_7.txt.
std::string freeze_report_file_name(std::string_view stamp) { return fmt::format("{}-report-{}.txt", "corvane", stamp); }

std::expected<std::filesystem::path, std::string> freeze_report_path(const framework::App& app, std::string_view stamp) {
  if (!valid_report_stamp(stamp)) return std::unexpected(std::string(kInvalidName));
  auto downloads = app.path().download_dir();
  if (!downloads) return std::unexpected("No Downloads folder.");
  return *downloads / freeze_report_file_name(stamp);
}

std::expected<void, std::string> write_freeze_report_file(const std::filesystem::path& path, std::string_view text) {
  // A new account may have no Downloads folder yet: it is made, as a browser's first download
  // does. What stands in its way is said by the write itself.
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  auto written = base::atomic_write(path, text, base::FileMode::Normal, std::nullopt, base::Sibling::Unique);
  if (written) return {};
  // The message names only the file when the path has a file name, and the whole path otherwise.
  const std::string name = path.has_filename() ? path.filename().string() : path.string();
  return std::unexpected(fmt::format("Couldn't save {}: {}.", name, written.error().text()));
}

std::string freeze_report_mailto(std::string_view file_name) {
  // The subject and the body come through whole, whatever the file's name holds.
  constexpr const base::PercentEncodeSet& kWhole = base::kAllButUnreservedSet;
  return fmt::format("mailto:{}?subject={}&body={}", kSupportEmail,
                     base::percent_encode(fmt::format("Wireless Pellion report {}", file_name), kWhole),
                     base::percent_encode(fmt::format("Attach {} from your Downloads folder.", file_name), kWhole));
}

std::expected<std::string, std::string> save_freeze_report(const framework::App& app, std::string written,
                                                          std::string stamp, bool send) {
  // A stamp that is no file name is refused before anything is looked at.
  if (!valid_report_stamp(stamp)) return std::unexpected(std::string(kInvalidName));
  auto& connection = app.state<ConnectionState>();
  auto keyboard = live_keyboard(connection);
  // This is checked before the path, so without a keyboard the answer is "not connected" even when
  // Downloads is missing.
  if (!keyboard) return std::unexpected(std::string(kNotConnected));
  auto path = freeze_report_path(app, stamp);
  if (!path) return std::unexpected(path.error());
  const std::string file_name = freeze_report_file_name(stamp);

  // The handle is used up by this read. The later mark takes a fresh handle from a second look at
  // the connection.
  auto text = read_freeze_report(std::move(keyboard->requests),
                                 cvn::transport::FreezeReportInputs{.title = fmt::format("corvane {}", kVersion),
                                                                    .written = std::move(written),
                                                                    .name = keyboard->name,
                                                                    .serial = keyboard->serial},
                                 *connection.clock);
  // A failed read answers "not connected", whatever its cause, and nothing is written.
  if (!text) return std::unexpected(std::string(kNotConnected));

  // A failed write is logged against the keyboard and returned. The record is not marked then.
  if (auto saved = write_freeze_report_file(*path, *text); !saved) {
    log_entry(base::LogLevel::Error, "Couldn't save the report", keyboard->id, saved.error());
    return std::unexpected(saved.error());
  }
  log_entry(base::LogLevel::Info, fmt::format("Report saved to {}", path->string()), keyboard->id);

  // The e-mail and the reveal are best effort. Their failures only warn, and the file name is
  // still returned.
  if (send) {
    if (auto opened = app.opener().open_url(freeze_report_mailto(file_name)); !opened)
      base::warn(kFreezeLog, "could not open the email: {}", opened.error());
  }
  std::error_code ec;
  // canonical needs the file to exist and gives reveal_item an absolute path. On error only a
  // warning is logged.
  const auto shown_path = std::filesystem::canonical(*path, ec);
  if (ec)
    base::warn(kFreezeLog, "could not show {}: {}", path->string(), ec.message());
  else if (auto shown = app.opener().reveal_item(shown_path); !shown)
    base::warn(kFreezeLog, "could not show {}: {}", shown_path.string(), shown.error());

  // The mark is for the keyboard the report came from; another one live by now keeps its record.
  std::expected<void, std::string> marked = std::unexpected(std::string("the session ended"));
  // Both id and serial must match the keyboard the report was read from.
  if (auto again = live_keyboard(connection); again && again->id == keyboard->id && again->serial == keyboard->serial)
    marked = mark_freeze_reported(std::move(again->requests), *connection.clock);
  // The notice is cleared only when the mark succeeded. Otherwise it stays, and the report still
  // counts as saved.
  if (marked)
    clear_freeze_notice(app, keyboard->id);
  else
    base::warn(kFreezeLog, "the freeze record was not marked as reported: {}", marked.error());
  // The file name alone is returned, not the full path.
  return file_name;
}

}  // namespace corvane
