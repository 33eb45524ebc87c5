// A session brought back into the store from a JSON export chosen by the user.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "app/battery/battery.h"
#include "app/battery/battery_export.h"
#include "app/battery/battery_import.h"
#include "base/file.h"
#include "base/utf8.h"

namespace corvane {
namespace {

using base::IoError;

std::expected<void, IoError> write_new_file(const std::filesystem::path& path, std::string_view content) {
  // Opened without O_CREAT, so the file must already exist, as the samples file created when the
  // id is reserved does.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last());
  std::expected<void, IoError> result;
  // Retries on EINTR and advances past each partial write; a write of zero bytes is reported as
  // EIO so the loop cannot spin.
  while (result && !content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      result = std::unexpected(n < 0 ? IoError::last() : IoError::from_errno(EIO));
    else
      content.remove_prefix(static_cast<size_t>(n));
  }
  // A failing close is reported only if every write succeeded, so the first error wins.
  if (::close(fd) != 0 && result) result = std::unexpected(IoError::last());
  return result;
}

// An id from the session's start time, never the export's own (it may name a recording here or
// come from anywhere); held by creating its samples file exclusively.
std::expected<std::string, IoError> reserve_import_id(const std::filesystem::path& folder, const Session& session) {
  std::error_code ec;
  // The folder is created here because the store creates it only when first written.
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return reserve_session_id(folder, session.startedAt);
}

}  // namespace

// The session keeps its summary but gets a freshly reserved id. Samples are written one per line,
// each ending with a newline, into the reserved samples file and then the summary; when either
// write fails, both files are removed.
std::expected<Session, IoError> import_session(BatteryStore& store, const SessionExport& file) {
  auto id = reserve_import_id(store.folder, file.session);
  if (!id) return std::unexpected(id.error());
  Session stored = file.session;
  stored.id = *id;
  std::string text;
  for (const Sample& s : file.samples) {
    text += serialize_sample(s);
    text += '\n';
  }
  auto written = write_new_file(samples_path(store.folder, stored.id), text);
  if (written) written = save_session_summary(store.folder, stored);
  if (!written) {
    // Nothing partial stays behind.
    ::unlink(summary_path(store.folder, stored.id).c_str());
    ::unlink(samples_path(store.folder, stored.id).c_str());
    return std::unexpected(written.error());
  }
  // After writing, so a listing running beside this cannot keep stale figures for the id.
  store.cache.lock()->erase(stored.id);
  return stored;
}

// Each check yields its own reply: bad UTF-8, not JSON, a wrong or missing "format", then missing
// required fields. Checking "format" first gives another program's JSON the message about the
// export instead of one about missing fields.
std::expected<SessionExport, std::string> read_export_text(std::string_view text) {
  if (!base::utf8_valid(text)) return std::unexpected("stream did not contain valid UTF-8");
  base::json::ParseOptions options;
  options.last_duplicate_wins = true;
  auto doc = base::json::parse(text, options);
  if (!doc) return std::unexpected("Not a JSON file");
  const base::json::Value* format = doc->kind == base::json::Value::Kind::Object ? doc->member("format") : nullptr;
  if (!format || format->kind != base::json::Value::Kind::String || format->string != kExportFormat)
    return std::unexpected("Not a Pellion telemetry session export");
  auto file = base::json::from_value<SessionExport>(*doc);
  if (!file) return std::unexpected("Export is missing its session or samples");
  // An empty session id is refused even though the import replaces the id.
  if (file->session.id.empty()) return std::unexpected("Export is missing its session");
  return std::move(*file);
}

std::expected<Session, std::string> import_file(BatteryStore& store, const std::filesystem::path& path,
                                               uint64_t limit) {
  // The size is checked before anything is read or parsed.
  auto text = base::read_file(path, limit);
  // A file over `limit` is read as EFBIG and gets its own message; any other read failure passes
  // on the error's text.
  if (!text && text.error().code == EFBIG) return std::unexpected("The file is too large to import.");
  if (!text) return std::unexpected(text.error().text());
  auto file = read_export_text(*text);
  if (!file) return std::unexpected(std::move(file).error());
  auto stored = import_session(store, *file);
  if (!stored) return std::unexpected(stored.error().text());
  return std::move(*stored);
}

// Answers an absent session when the dialog closes with nothing chosen; since `multiple` is false,
// only the first path is imported.
std::expected<std::optional<Session>, std::string> battery_import(const framework::App& app) {
  framework::OpenDialogOptions options{.title = "Import session",
                                       .multiple = false,
                                       .directory = false,
                                       .filters = {framework::FileFilter{"JSON file", {"json"}}}};
  auto chosen = app.dialog().blocking_open_file(std::move(options));
  if (!chosen) return std::unexpected(dialog_error_text(chosen.error()));
  if (chosen->empty()) return std::nullopt;
  auto stored = import_file(app.state<BatteryStore>(), chosen->front());
  if (!stored) return std::unexpected(std::move(stored).error());
  return std::optional<Session>(std::move(*stored));
}

}  // namespace corvane
