#pragma once
// Battery recordings: the store of recorded sessions under the data directory's "battery" folder
// ("{id}.json" summary, "{id}.jsonl" samples) and the recorder of the running session.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/command_result.h"
#include "base/json.h"
#include "base/sync.h"
#include "framework/app.h"

namespace corvane {

// A recording's summary.
struct Session {
  std::string id;
  std::string transport;  // "usb" or "ble"
  std::string deviceName;
  uint64_t startedAt = 0;
  std::optional<uint64_t> endedAt;
  uint32_t sampleCount = 0;
  std::optional<std::string> note;
  std::optional<uint8_t> lastLeftSoc, lastRightSoc, firstLeftSoc, firstRightSoc;
};

// One reading of the keyboard as stored: its time and the whole record.
struct Sample {
  uint64_t t = 0;
  base::json::Json record;
};

// One half's analysis of a session.
struct SessionAnalysis {
  size_t samples = 0;
};

struct SessionStats {
  uint32_t sample_count = 0;  // what the statistics were computed for
  std::string session_id;
  double duration_s = 0;
  SessionAnalysis left, right;
};

// One entry of `battery_sessions`.
struct SessionListing {
  Session session;
  SessionStats stats;
};

struct BatteryIndex {
  std::unordered_map<std::string, Session> recordings;
  std::map<std::string, SessionStats> analyses;  // by session id
};

struct BatteryStore {
  static constexpr std::string_view kTypePath = "corvane_lib::battery::BatteryStore";
  std::filesystem::path dir;  // the data directory's "battery" folder; created when first written
  base::Mutex<BatteryIndex> index;
};

struct RecorderFields {
  std::optional<Session> session;
  bool recording = false;
  std::optional<std::string> error;
  std::vector<Sample> samples;
  bool running = false;  // the recorder thread runs
};

struct Recorder {
  static constexpr std::string_view kTypePath = "corvane_lib::battery::Recorder";
  base::Mutex<RecorderFields> inner;
};

// Absent for an id that is empty, longer than 64 characters or holds anything but ASCII letters,
// digits and "-", and for a summary that cannot be read or parsed (a parse failure is logged).
std::optional<Session> read_session(const BatteryStore& store, std::string_view id);
std::vector<Sample> read_session_samples(const BatteryStore& store, std::string_view id);
// Every readable summary of the folder; nothing when the folder cannot be listed.
std::optional<std::vector<Session>> list_sessions(const BatteryStore& store);
// By startedAt, newest first; equal ones keep their order.
void sort_sessions_newest_first(std::vector<Session>& sessions);
// half: 0 = left, 1 = right.
SessionAnalysis analyze_session(const std::vector<Sample>& samples, int half);
base::json::Json serialize_samples(const std::vector<Sample>& samples);

// The keyboard went away: a running recording ends ("Keyboard disconnected").
void stop_on_disconnect(const framework::App& app);

// Stops a running recording and waits for its last write.
void stop_battery_recording(Recorder& recorder);

// battery_start, battery_stop, battery_live; battery_session, battery_sessions, battery_delete,
// battery_export, battery_import (these read or write the recordings' files, or show a dialog).
CommandRows battery_commands();

// Setup step: registers `BatteryStore` (the data directory's "battery" folder) and `Recorder`.
std::expected<void, std::string> setup_battery(const framework::App& app);

// Clear step "battery recordings": stops a running recording, empties the index, removes the folder.
void clear_battery(const framework::App& app, std::vector<std::string>& failures);

}  // namespace corvane

template <>
struct base::json::Describe<corvane::Session> {
  using S = corvane::Session;
  static constexpr std::string_view name = "Session";
  static constexpr auto fields = std::tuple{
      field("id", &S::id, kRequired),
      field("transport", &S::transport),
      field("deviceName", &S::deviceName),
      field("startedAt", &S::startedAt),
      field("endedAt", &S::endedAt, kSkipIfNone),
      field("sampleCount", &S::sampleCount),
      field("note", &S::note, kSkipIfNone),
      field("lastLeftSoc", &S::lastLeftSoc, kSkipIfNone),
      field("lastRightSoc", &S::lastRightSoc, kSkipIfNone),
      field("firstLeftSoc", &S::firstLeftSoc, kSkipIfNone),
      field("firstRightSoc", &S::firstRightSoc, kSkipIfNone),
  };
};

template <>
struct base::json::Describe<corvane::SessionAnalysis> {
  static constexpr std::string_view name = "SessionAnalysis";
  static constexpr auto fields = std::tuple{field("samples", &corvane::SessionAnalysis::samples)};
};

// The statistics as listed: the sample count they were computed for stays inside.
template <>
struct base::json::Describe<corvane::SessionStats> {
  using S = corvane::SessionStats;
  static constexpr std::string_view name = "SessionStats";
  static constexpr auto fields = std::tuple{field("session_id", &S::session_id), field("duration_s", &S::duration_s),
                                            field("left", &S::left), field("right", &S::right)};
};

template <>
struct base::json::Describe<corvane::SessionListing> {
  static constexpr std::string_view name = "SessionListing";
  static constexpr auto fields = std::tuple{field("session", &corvane::SessionListing::session),
                                            field("stats", &corvane::SessionListing::stats)};
};
