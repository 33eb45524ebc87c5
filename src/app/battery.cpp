#include "app/battery.h"

#include <algorithm>
#include <fstream>

#include "base/file.h"
#include "base/log.h"

namespace corvane {
namespace {

constexpr std::string_view kLog = "corvane_lib::battery";

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<Session> read_summary(const std::filesystem::path& path) {
  auto text = base::read_file(path);
  if (!text) return std::nullopt;
  auto session = base::json::from_text<Session>(*text);
  if (!session) {
    base::warn(kLog, "ignoring unreadable {}: {}", path.string(), session.error().text());
    return std::nullopt;
  }
  return std::move(*session);
}

}  // namespace

std::optional<Session> read_session(const BatteryStore& store, std::string_view id) {
  if (!valid_id(id)) return std::nullopt;
  return read_summary(store.dir / (std::string(id) + ".json"));
}

std::vector<Sample> read_session_samples(const BatteryStore& store, std::string_view id) {
  std::vector<Sample> samples;
  if (!valid_id(id)) return samples;
  std::ifstream in(store.dir / (std::string(id) + ".jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    auto record = base::json::Json::parse(line, nullptr, false);
    if (record.is_discarded() || !record.is_object()) continue;
    auto t = record.value("t", base::json::Json());
    samples.push_back(Sample{t.is_number_unsigned() ? t.get<uint64_t>() : 0, std::move(record)});
  }
  return samples;
}

std::optional<std::vector<Session>> list_sessions(const BatteryStore& store) {
  std::error_code ec;
  std::filesystem::directory_iterator it(store.dir, ec);
  if (ec) return std::nullopt;
  std::vector<Session> sessions;
  for (const auto& entry : it) {
    if (entry.path().extension() != ".json") continue;
    if (auto s = read_summary(entry.path())) sessions.push_back(std::move(*s));
  }
  return sessions;
}

void sort_sessions_newest_first(std::vector<Session>& sessions) {
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const Session& a, const Session& b) { return a.startedAt > b.startedAt; });
}

// The analysis itself comes with the battery recorder; until then it only counts.
SessionAnalysis analyze_session(const std::vector<Sample>& samples, int) { return SessionAnalysis{samples.size()}; }

base::json::Json serialize_session_analysis(const SessionAnalysis& analysis) {
  return base::json::Json{{"samples", analysis.samples}};
}

base::json::Json serialize_samples(const std::vector<Sample>& samples) {
  auto list = base::json::Json::array();
  for (const auto& s : samples) list.push_back(s.record);
  return list;
}

void stop_battery_recording(Recorder& recorder) {
  auto r = recorder.inner->lock();
  r->recording = false;
}

CommandResult battery_start(const framework::App&) { return unavailable("battery_start"); }
CommandResult battery_stop(const framework::App&) { return unavailable("battery_stop"); }
CommandResult battery_live(Recorder&) { return unavailable("battery_live"); }
CommandResult battery_delete(std::string, BatteryStore&, Recorder&) { return unavailable("battery_delete"); }
CommandResult battery_export(const framework::App&, std::string, bool) { return unavailable("battery_export"); }
CommandResult battery_import(const framework::App&) { return unavailable("battery_import"); }

}  // namespace corvane
