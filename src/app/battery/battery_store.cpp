// The read side of the battery store: listing, one session, its samples, the figures per session
// (cached per sample count) and deleting.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/battery/battery.h"
#include "base/file.h"
#include "base/log.h"
#include "base/utf8.h"

namespace corvane {
namespace {

constexpr std::string_view kLog = "corvane_lib::battery";

// Only space, tab, CR and LF count; an empty line is blank as well.
bool blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// The extension is what follows the last dot; ".json" alone and ".." have none.
bool is_summary_name(std::string_view name) {
  // The last dot decides: "a.b.json" passes with stem "a.b", which read_session then refuses as an
  // invalid id; a leading dot alone, as in ".json", is no extension.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return false;
  return name.substr(dot + 1) == "json";
}

}  // namespace

RecorderStatus recorder_status(const RecorderFields& r) { return RecorderStatus{r.session, r.recording, r.error}; }

std::optional<Session> read_session(const BatteryStore& store, std::string_view id) {
  // An invalid id answers null without touching the disk; a missing or unreadable file is silent,
  // only a file that fails to parse is logged.
  if (!session_id_is_valid(id)) return std::nullopt;
  auto path = summary_path(store.folder, id);
  auto text = base::read_file(path);
  if (!text) return std::nullopt;
  auto session = read_session_text(*text);
  if (!session) {
    base::warn(kLog, "ignoring unreadable {}: {}", path.string(), session.error().text());
    return std::nullopt;
  }
  return std::move(*session);
}

std::vector<Sample> parse_samples_text(std::string_view text) {
  std::vector<Sample> samples;
  // Invalid UTF-8 anywhere makes the whole file give no samples at all.
  if (!base::utf8_valid(text)) return samples;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is still read; a CR is stripped only from lines that end in a
    // newline.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (blank(line)) continue;
    // A line that fails to parse is skipped without a log, so a torn last line from a cut-off
    // append costs only that line.
    if (auto sample = read_sample_line(line)) samples.push_back(std::move(*sample));
  }
  return samples;
}

std::vector<Sample> read_session_samples(const BatteryStore& store, std::string_view id) {
  if (!session_id_is_valid(id)) return {};
  auto text = base::read_file(samples_path(store.folder, id));
  if (!text) return {};
  return parse_samples_text(*text);
}

std::optional<std::vector<Session>> list_sessions(const BatteryStore& store) {
  std::error_code ec;
  std::filesystem::directory_iterator it(store.folder, ec);
  if (ec) return std::nullopt;
  std::vector<Session> sessions;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // An error while iterating ends the listing with the sessions gathered so far rather than
    // none.
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!is_summary_name(name)) continue;
    // Drops the five characters of ".json".
    std::string stem = name.substr(0, name.size() - 5);
    if (!base::utf8_valid(stem)) continue;
    if (auto s = read_session(store, stem)) sessions.push_back(std::move(*s));
  }
  return sessions;
}

void sort_sessions_newest_first(std::vector<Session>& sessions) {
  // stable_sort keeps the directory's order among sessions with the same startedAt.
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const Session& a, const Session& b) { return a.startedAt > b.startedAt; });
}

double samples_duration_s(const std::vector<Sample>& samples) {
  if (samples.empty()) return 0.0;
  // First to last sample time: t 1000 and 61000 give 60.0 s; a single sample gives 0.
  return (static_cast<double>(samples.back().t) - static_cast<double>(samples.front().t)) / 1000.0;
}

std::optional<SessionDetail> battery_session(const std::string& id, const BatteryStore& store, Recorder& recorder) {
  auto summary = read_session(store, id);
  if (!summary) return std::nullopt;
  {
    auto r = recorder.inner.lock();
    // The summary file must exist, but the recorder's copy of the same session replaces it, since
    // that copy may be newer than the last save.
    if (r->session && r->session->id == id) summary = r->session;
  }
  return SessionDetail{std::move(*summary), read_session_samples(store, id)};
}

std::vector<SessionListEntry> battery_sessions(BatteryStore& store, Recorder& recorder) {
  std::optional<Session> live;
  {
    auto r = recorder.inner.lock();
    // Copied under the lock and released before any file is read.
    live = r->session;
  }
  auto sessions = list_sessions(store).value_or(std::vector<Session>{});
  sort_sessions_newest_first(sessions);

  std::vector<SessionListEntry> list;
  list.reserve(sessions.size());
  for (Session& summary : sessions) {
    if (live && live->id == summary.id) summary = *live;
    std::optional<SessionStats> stats;
    {
      auto cache = store.cache.lock();
      auto it = cache->find(summary.id);
      // An entry is reused only while its sample count matches the summary's, so each new sample
      // makes the figures be worked out again.
      if (it != cache->end() && it->second.sample_count == summary.sampleCount) stats = it->second.stats;
    }
    if (!stats) {
      // Computed with no lock held; insert_or_assign replaces any older entry for this id.
      auto samples = read_session_samples(store, summary.id);
      auto halves = analyze_halves(samples);
      stats = SessionStats{summary.id, samples_duration_s(samples), std::move(halves.left), std::move(halves.right)};
      store.cache.lock()->insert_or_assign(summary.id, CachedStats{summary.sampleCount, *stats});
    }
    list.push_back(SessionListEntry{std::move(summary), std::move(*stats)});
  }
  return list;
}

std::expected<void, std::string> battery_delete(const std::string& id, BatteryStore& store, Recorder& recorder) {
  if (!session_id_is_valid(id)) return std::unexpected("No such session");
  {
    auto r = recorder.inner.lock();
    // Refused only while recording; a stopped session still held by the recorder can be deleted.
    if (r->recording && r->session && r->session->id == id) return std::unexpected("Stop the recording first");
  }
  // Samples file first, then summary; an absent file counts as removed, so deleting an id twice or
  // one that never existed succeeds.
  for (const auto& path : {samples_path(store.folder, id), summary_path(store.folder, id)}) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      base::IoError failure = base::IoError::last();
      // The cache entry is dropped on failure too, since the samples file may already be gone.
      store.cache.lock()->erase(id);
      return std::unexpected(failure.text());
    }
  }
  // After the files are gone, so a listing beside this cannot bring the figures back.
  store.cache.lock()->erase(id);
  return {};
}

}  // namespace corvane
