/*
 * Reads recorded battery sessions from the store's folder: "{id}.json" summaries and "{id}.jsonl"
 * sample lines. It lists them newest first with per-session statistics, and builds the battery
 * command table. Where the recorder still holds a live session, its summary replaces the one read
 * from disk. setup_battery must register BatteryStore and Recorder before any command or clear
 * step asks for them. The recorder and index locks are held only for short copies, never across
 * file reads.
 */
#include "app/battery.h"

#include <algorithm>
#include <fstream>

#include "app/files.h"
#include "base/json_file.h"
#include "base/log.h"

namespace corvane {
namespace {

constexpr std::string_view kLog = "corvane_lib::battery";

// Only letters, digits and '-' pass, so an id can never carry '/' or '.' and name a file outside
// the folder: "abc-12" passes, "../x" fails at '.'.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<Session> read_summary(const std::filesystem::path& path) {
  return base::read_json_file_or_warn<Session>(path, kLog);
}

}  // namespace

std::optional<Session> read_session(const BatteryStore& store, std::string_view id) {
  if (!valid_id(id)) return std::nullopt;
  return read_summary(store.dir / (std::string(id) + ".json"));
}

std::vector<Sample> read_session_samples(const BatteryStore& store, std::string_view id) {
  std::vector<Sample> samples;
  if (!valid_id(id)) return samples;
  // A missing samples file fails to open, getline then returns false at once, and the result is
  // empty.
  std::ifstream in(store.dir / (std::string(id) + ".jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    auto record = base::json::Json::parse(line, nullptr, false);
    // A line that is not a JSON object is skipped; it does not end the read.
    if (record.is_discarded() || !record.is_object()) continue;
    auto t = record.value("t", base::json::Json());
    // A missing or non-unsigned "t" gives time 0, but the record is still kept.
    samples.push_back(Sample{t.is_number_unsigned() ? t.get<uint64_t>() : 0, std::move(record)});
  }
  return samples;
}

std::optional<std::vector<Session>> list_sessions(const BatteryStore& store) {
  std::error_code ec;
  // The error_code form reports a missing or unreadable folder as nullopt instead of throwing.
  std::filesystem::directory_iterator it(store.dir, ec);
  if (ec) return std::nullopt;
  std::vector<Session> sessions;
  for (const auto& entry : it) {
    // The ".jsonl" sample files have a different extension, so only summaries are read here.
    if (entry.path().extension() != ".json") continue;
    if (auto s = read_summary(entry.path())) sessions.push_back(std::move(*s));
  }
  return sessions;
}

void sort_sessions_newest_first(std::vector<Session>& sessions) {
  // stable_sort keeps sessions with equal startedAt in directory order.
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const Session& a, const Session& b) { return a.startedAt > b.startedAt; });
}

// The analysis itself comes with the battery recorder; until then it only counts.
SessionAnalysis analyze_session(const std::vector<Sample>& samples, int) { return SessionAnalysis{samples.size()}; }

base::json::Json serialize_samples(const std::vector<Sample>& samples) {
  auto list = base::json::Json::array();
  for (const auto& s : samples) list.push_back(s.record);
  return list;
}

void stop_on_disconnect(const framework::App& app) {
  // If no Recorder is registered, nothing happens.
  if (auto* recorder = app.try_state<Recorder>()) recorder->inner.lock()->recording = false;
}

void stop_battery_recording(Recorder& recorder) {
  auto r = recorder.inner.lock();
  r->recording = false;
}

namespace {

using base::json::Json;

// {"session": summary, "samples": [record, ...]}, null for an unknown id; the recorder's copy of a
// summary it still writes is the newer one.
CommandResult battery_session(const std::string& id, const BatteryStore& store, Recorder& recorder) {
  auto summary = read_session(store, id);
  // An unknown or invalid id replies null before any samples file is opened.
  if (!summary) return nullptr;
  {
    auto r = recorder.inner.lock();
    if (r->session && r->session->id == id) summary = r->session;
  }
  auto samples = read_session_samples(store, id);
  return Json{{"session", base::json::to_json(*summary)}, {"samples", serialize_samples(samples)}};
}

// Newest first, each with its statistics (cached per sample count).
std::vector<SessionListing> battery_sessions(BatteryStore& store, Recorder& recorder) {
  std::optional<Session> live;
  {
    auto r = recorder.inner.lock();
    if (r->session && r->recording) live = r->session;
  }
  // A folder that cannot be listed gives an empty listing.
  auto sessions = list_sessions(store).value_or(std::vector<Session>{});
  sort_sessions_newest_first(sessions);

  std::vector<SessionListing> list;
  for (Session& summary : sessions) {
    // Swapping in the live summary before the cache check makes its sampleCount decide whether
    // cached stats still fit.
    if (live && live->id == summary.id) summary = *live;
    std::optional<SessionStats> stats;
    {
      // The index lock is released before any samples file is read, so a slow read does not block
      // other users of the index.
      auto index = store.index.lock();
      auto it = index->analyses.find(summary.id);
      // Cached stats are reused only for the same sample count: stats cached at 120 samples are
      // recomputed once the summary reports 121.
      if (it != index->analyses.end() && it->second.sample_count == summary.sampleCount) stats = it->second;
    }
    if (!stats) {
      auto samples = read_session_samples(store, summary.id);
      // t is divided by 1000 to give seconds: first t 1000 and last t 61000 give 60.0 s.
      double duration_s = samples.empty() ? 0.0 : static_cast<double>(samples.back().t - samples.front().t) / 1000.0;
      stats = SessionStats{summary.sampleCount, summary.id, duration_s, analyze_session(samples, 0),
                           analyze_session(samples, 1)};
      // insert_or_assign replaces a stale entry for the id.
      store.index.lock()->analyses.insert_or_assign(summary.id, *stats);
    }
    list.push_back(SessionListing{std::move(summary), std::move(*stats)});
  }
  return list;
}

}  // namespace

CommandRows battery_commands() {
  const State<BatteryStore> store{"store"};
  const State<Recorder> recorder{"recorder"};
  CommandRows rows;
  // These entries reply with unavailable(name); the ones that read files run on Pool::Blocking.
  rows.push_back(command<Json>("battery_start", Pool::Main, [](const framework::App&) { return unavailable("battery_start"); },
                               AppRef{}));
  rows.push_back(command<Json>("battery_stop", Pool::Main, [](const framework::App&) { return unavailable("battery_stop"); },
                               AppRef{}));
  rows.push_back(command<Json>("battery_live", Pool::Main, [](Recorder&) { return unavailable("battery_live"); }, recorder));
  rows.push_back(command<Json>("battery_session", Pool::Blocking, battery_session, Arg<std::string>{"id"}, store, recorder));
  rows.push_back(command<std::vector<SessionListing>>("battery_sessions", Pool::Blocking, battery_sessions, store, recorder));
  rows.push_back(command<Json>(
      "battery_delete", Pool::Blocking, [](std::string, BatteryStore&, Recorder&) { return unavailable("battery_delete"); },
      Arg<std::string>{"id"}, store, recorder));
  rows.push_back(command<Json>(
      "battery_export", Pool::Blocking,
      [](std::string, bool, const framework::App&) { return unavailable("battery_export"); }, Arg<std::string>{"id"},
      Arg<bool>{"csv"}, AppRef{}));
  rows.push_back(command<Json>("battery_import", Pool::Blocking,
                               [](const framework::App&) { return unavailable("battery_import"); }, AppRef{}));
  return rows;
}

std::expected<void, std::string> setup_battery(const framework::App& app) {
  auto data = app.path().data_dir();
  // Without a data directory nothing is registered and the error's text is returned.
  if (!data) return std::unexpected(data.error().text());
  app.emplace<BatteryStore>(*data / "battery");
  app.emplace<Recorder>();
  return {};
}

void clear_battery(const framework::App& app, std::vector<std::string>& failures) {
  auto& battery = app.state<BatteryStore>();
  // The recording is stopped before the index is emptied and the folder removed.
  stop_battery_recording(app.state<Recorder>());
  {
    auto index = battery.index.lock();
    index->recordings.clear();
    index->analyses.clear();
  }
  // A failed removal is added to failures under "battery recordings" rather than ending the clear.
  record_failure(failures, "battery recordings", remove_tree(battery.dir));
}

}  // namespace corvane
