// The recorder of the running session: start, stop, the "cvn-battery" worker that reads the
// keyboard once a second, and the status the interface sees.
#include <chrono>

#include "app/battery.h"
#include "base/activity_log.h"
#include "base/log.h"

namespace corvane {
namespace {

constexpr std::string_view kLog = "corvane_lib::battery";
// This is the activity-log source of the stop notice. kLog is used for warnings.
constexpr std::string_view kNotices = "corvane::keyboard";

void emit_recorder_status(const framework::App& app, const RecorderStatus& status) {
  // The status goes out as compact JSON on "battery-recorder", the event battery_events declares
  // with a RecorderStatus payload.
  app.emit("battery-recorder", base::json::dump_compact(base::json::to_json(status)));
}

}  // namespace

void stop_recording(const framework::App& app, const RecordingToken& token, std::optional<std::string> reason) {
  if (!token) return;
  // The stop flag is set before the lock is taken, even when another call has already ended this
  // recording.
  token->store(true);
  auto& recorder = app.state<Recorder>();
  auto& store = app.state<BatteryStore>();
  RecorderStatus status;
  {
    auto r = recorder.inner.lock();
    // Only the current token's recording is torn down. A second stop for the same token returns
    // here, with no second notice or event.
    if (r->token != token) return;
    r->token.reset();
    r->recording = false;
    r->error = reason;
    if (r->session) {
      // The end time is stamped and the summary saved while the lock is held. A failed save is
      // only logged, and the stop still completes.
      r->session->endedAt = base::unix_ms(*recorder.clock);
      if (auto saved = save_session_summary(store.folder, *r->session); !saved)
        base::warn(kLog, "failed to save battery session {}: {}", r->session->id, saved.error().text());
    }
    // The status is copied under the lock, so the event sent after release matches the state just
    // set.
    status = recorder_status(*r);
  }
  auto notice = base::new_log_entry(base::LogLevel::Info, kNotices, "Battery recording stopped");
  notice.detail = reason;
  base::push_log_entry(std::move(notice));
  emit_recorder_status(app, status);
}

void stop_on_disconnect(const framework::App& app) {
  // Without the battery states (setup ended before them) nothing can be recording.
  auto* recorder = app.try_state<Recorder>();
  if (!recorder) return;
  // The token is copied and the lock released before stop_recording, which takes the same lock
  // itself.
  RecordingToken token = recorder->inner.lock()->token;
  if (token) stop_recording(app, token, "Keyboard disconnected");
}

RecorderStatus battery_stop(const framework::App& app) {
  auto& recorder = app.state<Recorder>();
  RecordingToken token = recorder.inner.lock()->token;
  if (token) stop_recording(app, token, std::nullopt);
  // The lock is taken again, so the status reflects the stop just made or, when nothing was
  // recording, the unchanged state.
  return recorder_status(*recorder.inner.lock());
}

RecorderLive battery_live(Recorder& recorder) {
  auto r = recorder.inner.lock();
  return RecorderLive{recorder_status(*r), r->samples};
}

EventRows battery_events() {
  return {event<BatterySampleEvent>("battery-sample"), event<RecorderStatus>("battery-recorder")};
}

}  // namespace corvane
