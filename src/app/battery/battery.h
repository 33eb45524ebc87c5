#pragma once
// Battery recordings: the store of recorded sessions under the data directory's "battery" folder
// ("{id}.json" summary, "{id}.jsonl" samples, battery_records.h), its figures per half
// (battery_analysis.h) and the recorder of the running session (battery_recorder.cpp).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/battery/battery_analysis.h"
#include "app/battery/battery_records.h"
#include "app/battery/recorded_samples.h"
#include "app/connection/listeners.h"
#include "app/common/command_result.h"
#include "app/common/events.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/worker.h"
#include "framework/app.h"

namespace corvane {

struct SessionStats {
  std::string session_id;
  double duration_s = 0;  // first to last sample, in stored order; negative when time went back
  SessionAnalysis left, right;
};

struct CachedStats {
  uint32_t sample_count = 0;  // the summary's count the figures were computed for
  SessionStats stats;
};

using AnalysisCache = std::unordered_map<std::string, CachedStats>;

// One entry of `battery_sessions`.
struct SessionListEntry {
  Session session;
  SessionStats stats;
};

// The reply of `battery_session`.
struct SessionDetail {
  Session session;
  std::vector<Sample> samples;
};

struct BatteryStore {
  static constexpr std::string_view kTypePath = "corvane_lib::battery::BatteryStore";
  BatteryStore(std::filesystem::path folder) : folder(std::move(folder)) {}
  std::filesystem::path folder;  // the data directory's "battery" folder; created when first written
  base::Mutex<AnalysisCache> cache;
};

// Set once by the stop of the recording that holds it; a recording is its token (the object).
using RecordingToken = std::shared_ptr<std::atomic<bool>>;

struct RecorderFields {
  std::optional<Session> session;  // the running recording's summary, or the last one's
  bool recording = false;
  std::optional<std::string> error;  // why the last recording ended; none after a user stop
  RecordedSamples samples;           // every sample of the current or last recording
  RecordingToken token;              // present exactly while a recording is active
};

// The thread of the latest recording, and the recording it belongs to.
struct RecorderThread {
  RecordingToken token;
  base::Worker worker;  // "app-battery"; a stop request wakes it where it waits for its next slot
};

// Listens to the connection: a recording ends with its keyboard's session.
struct Recorder final : ConnectionListener {
  static constexpr std::string_view kTypePath = "corvane_lib::battery::Recorder";
  using Provides = framework::Provides<ConnectionListener>;
  base::Mutex<RecorderFields> inner;
  base::Mutex<RecorderThread> thread;
  // Every wait and time stamp of the recorder; a test puts its manual clock here before a start.
  base::Clock* clock = &base::real_clock();

  void connection_event(const framework::App& app, const SessionNews& news) override;
};

// The recorder as the interface sees it.
struct RecorderStatus {
  std::optional<Session> session;
  bool recording = false;
  std::optional<std::string> error;
};

RecorderStatus recorder_status(const RecorderFields& r);

// Absent for an invalid id and for a summary that cannot be read or parsed (a parse failure is
// logged "ignoring unreadable {path}: {cause}").
std::optional<Session> read_session(const BatteryStore& store, std::string_view id);
// The parsed lines of "{id}.jsonl" in file order; a line that does not parse is skipped, a file that
// is not UTF-8 as a whole gives nothing. Never fails.
std::vector<Sample> read_session_samples(const BatteryStore& store, std::string_view id);
std::vector<Sample> parse_samples_text(std::string_view text);
// Every readable summary in the folder's listing order; nothing when it cannot be listed.
std::optional<std::vector<Session>> list_sessions(const BatteryStore& store);
// By startedAt, newest first; equal ones keep their order.
void sort_sessions_newest_first(std::vector<Session>& sessions);
// First to last sample in seconds, 0 without samples.
double samples_duration_s(const std::vector<Sample>& samples);

// The payload of "battery-sample".
struct BatterySampleEvent {
  std::string session_id;
  Sample sample;
};

// The reply of `battery_live`, as the interface reads it.
struct RecorderLive {
  RecorderStatus status;
  std::vector<Sample> samples;
};

// What `battery_live` answers: the status and the samples as they stood, written as a
// `RecorderLive` from the samples' kept text.
struct RecorderLiveView {
  RecorderStatus status;
  SamplesView samples;
};

// "battery-sample", "battery-recorder".
EventRows battery_events();

// Starts recording the connected Wireless Pellion on the thread "app-battery": the status, or
// "No keyboard connected", "Battery telemetry needs a Wireless Pellion", "Couldn't save the
// recording". While a recording runs it changes nothing and answers its status.
std::expected<RecorderStatus, std::string> battery_start(const framework::App& app);
RecorderStatus battery_stop(const framework::App& app);
// Takes the recorder's lock only to copy the status and share the samples' chunks: the reply is
// written after it is released.
RecorderLiveView battery_live(Recorder& recorder);

// The store's commands.
std::optional<SessionDetail> battery_session(const std::string& id, const BatteryStore& store, Recorder& recorder);
std::vector<SessionListEntry> battery_sessions(BatteryStore& store, Recorder& recorder);
std::expected<void, std::string> battery_delete(const std::string& id, BatteryStore& store, Recorder& recorder);

// Ends the recording of `token` if it is still the active one: summary with endedAt, notice,
// "battery-recorder". A second stop of the same recording does nothing.
void stop_recording(const framework::App& app, const RecordingToken& token, std::optional<std::string> reason);
// The live connection closed: the running recording ends with "Keyboard disconnected".
void stop_on_disconnect(const framework::App& app);

// battery_start, battery_stop, battery_live; battery_session, battery_sessions, battery_delete,
// battery_export, battery_import.
CommandRows battery_commands();

// Setup step: registers `BatteryStore` (the data directory's "battery" folder) and `Recorder`.
std::expected<void, std::string> setup_battery(const framework::App& app);

// Clear step "battery recordings": ends a running recording, empties the cache, removes the folder.
void clear_battery(const framework::App& app, std::vector<std::string>& failures);

}  // namespace corvane

template <>
struct base::json::Describe<corvane::SessionStats> {
  using S = corvane::SessionStats;
  static constexpr std::string_view name = "SessionStats";
  static constexpr auto fields = std::tuple{field("session_id", &S::session_id), field("duration_s", &S::duration_s),
                                            field("left", &S::left), field("right", &S::right)};
};

template <>
struct base::json::Describe<corvane::SessionListEntry> {
  static constexpr std::string_view name = "SessionListEntry";
  static constexpr auto fields = std::tuple{field("session", &corvane::SessionListEntry::session),
                                            field("stats", &corvane::SessionListEntry::stats)};
};

template <>
struct base::json::Describe<corvane::SessionDetail> {
  static constexpr std::string_view name = "SessionDetail";
  static constexpr auto fields = std::tuple{field("session", &corvane::SessionDetail::session),
                                            field("samples", &corvane::SessionDetail::samples)};
};

template <>
struct base::json::Describe<corvane::RecorderStatus> {
  using S = corvane::RecorderStatus;
  static constexpr std::string_view name = "RecorderStatus";
  static constexpr auto fields =
      std::tuple{field("session", &S::session), field("recording", &S::recording), field("error", &S::error)};
};

template <>
struct base::json::Describe<corvane::BatterySampleEvent> {
  static constexpr std::string_view name = "BatterySampleEvent";
  static constexpr auto fields = std::tuple{field("session_id", &corvane::BatterySampleEvent::session_id),
                                            field("sample", &corvane::BatterySampleEvent::sample)};
};

template <>
struct base::json::Describe<corvane::RecorderLive> {
  static constexpr std::string_view name = "RecorderLive";
  static constexpr auto fields =
      std::tuple{field("status", &corvane::RecorderLive::status), field("samples", &corvane::RecorderLive::samples)};
};

// Written straight to text only: the samples are kept as their text.
template <>
struct base::json::Codec<corvane::RecorderLiveView> {
  static void write_text(std::string& out, const corvane::RecorderLiveView& live);
};
