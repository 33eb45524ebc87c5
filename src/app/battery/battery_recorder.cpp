// The recorder of the running session: start, stop, the "app-battery" worker that reads the
// keyboard once a second, and the status the interface sees.
//
// Locks: ConnectionState, DeviceMap, the Bluetooth watch's records and the Recorder are each taken
// for one step and never together; the Recorder's lock covers a sample's file writes, so a
// recording's files are written one at a time. The recorder thread's slot (`Recorder::thread`) is
// taken alone, only to wake or replace it.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "app/battery/battery.h"
#include "app/connection/connection.h"
#include "app/connection/device_map.h"
#include "base/activity_log.h"
#include "base/log.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLog = "corvane_lib::battery";
constexpr std::string_view kNotices = "corvane::keyboard";
constexpr auto kSummaryEvery = 10s;

void emit_recorder_status(const framework::App& app, const RecorderStatus& status) {
  send_event(app, "battery-recorder", base::json::to_json(status));
}

void notice(std::string message, std::optional<std::string> detail = std::nullopt) {
  auto entry = base::new_log_entry(base::LogLevel::Info, kNotices, std::move(message));
  entry.detail = std::move(detail);
  base::push_log_entry(std::move(entry));
}

// The connected keyboard and a handle for its session's requests, when a live session is open.
std::optional<std::pair<DeviceInfo, cvn::transport::RequestSender>> live_keyboard(ConnectionState& connection) {
  auto c = connection.inner.lock();
  if (c->current.status != ConnectionPhase::Ready || !c->session || !c->current.device) return std::nullopt;
  return std::pair{*c->current.device, c->session->requests()};
}

// The same keyboard, or its other side (the live connection moved between USB and Bluetooth).
bool same_keyboard(const framework::App& app, const DeviceInfo& recorded, const DeviceInfo& connected) {
  if (recorded.id == connected.id) return true;
  const auto& map = app.state<DeviceMap>();
  auto twin = map.twin_of(recorded);
  if (twin && twin->id == connected.id) return true;
  twin = map.twin_of(connected);
  return twin && twin->id == recorded.id;
}

// The keyboard's own level over Bluetooth, as the Bluetooth device watch last read it (the device
// map's record carries what the live session's telemetry wrote over it).
std::optional<uint8_t> combined_soc(const framework::App& app, const DeviceInfo& connected) {
  if (connected.transport != Transport::Ble) return std::nullopt;
  auto* watched = app.try_state<BleWatchedDevices>();
  if (!watched || !watched->devices) return std::nullopt;
  auto devices = watched->devices->read();
  auto record = devices->find(connected.id);
  return record != devices->end() ? record->second.battery.keyboard : std::nullopt;
}

void keep_soc(std::optional<uint8_t> soc, std::optional<uint8_t>& first, std::optional<uint8_t>& last) {
  if (!soc) return;
  last = soc;
  if (!first) first = soc;
}

// The body of "app-battery": one reading per second on a grid from the thread's start; a reading
// that overruns its slot is followed by one at once, then the grid again (missed slots are not made
// up). Ends when its recording is no longer the active one.
void run_recorder(const framework::App& app, DeviceInfo recorded, const RecordingToken& token,
                  const base::StopToken& wake) {
  auto& recorder = app.state<Recorder>();
  auto& store = app.state<BatteryStore>();
  auto& connection = app.state<ConnectionState>();
  base::Clock& clock = *recorder.clock;
  const auto start = clock.now();
  auto last_save = start;
  uint64_t last_t = 0;
  int64_t k = 0;
  for (;;) {
    ++k;
    if (token->load()) return;
    wake.wait_until(clock, start + std::chrono::seconds(k));
    if (token->load()) return;
    k = std::max<int64_t>(k, std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count());

    auto live = live_keyboard(connection);
    if (!live) continue;  // no sample for this slot; the recording goes on
    auto& [connected, requests] = *live;
    if (!same_keyboard(app, recorded, connected)) {
      stop_recording(app, token, "Connected to another keyboard");
      return;
    }
    recorded = connected;

    // Times rise strictly, also when the wall clock steps back.
    const uint64_t t = std::max(base::unix_ms(clock), last_t + 1);
    last_t = t;
    auto [tx, rx] = base::channel<Sample>();
    if (!requests.send(cvn::transport::request::Run{cvn::transport::battery_telemetry_job(std::move(tx), t, *connection.clock)}))
      continue;
    requests.reset();
    // No limit of its own: the job bounds each of its two answers. Waited on the recorder's clock,
    // where a test sees the thread waiting for its reading.
    auto reading = rx.recv_until(base::SteadyTime::max(), clock);
    if (!reading) continue;  // the session ended or dropped the job
    Sample sample = std::move(*reading);
    sample.combinedSoc = combined_soc(app, connected);

    // One hold of the Recorder's lock for the append, the summary and the copy: a stop waits for
    // the sample to be whole before it writes endedAt.
    std::optional<BatterySampleEvent> event;
    {
      auto r = recorder.inner.lock();
      if (r->token != token || !r->session) return;  // stopped or replaced meanwhile: not kept
      Session& session = *r->session;
      if (auto appended = append_sample(store.folder, session.id, sample); !appended) {
        base::warn(kLog, "failed to save a battery sample for {}: {}", session.id, appended.error().text());
      } else {
        ++session.sampleCount;
        keep_soc(sample.left.soc, session.firstLeftSoc, session.lastLeftSoc);
        keep_soc(sample.right.soc, session.firstRightSoc, session.lastRightSoc);
        if (const auto now = clock.now(); now - last_save >= kSummaryEvery) {
          if (auto saved = save_session_summary(store.folder, session); !saved)
            base::warn(kLog, "failed to save battery session {}: {}", session.id, saved.error().text());
          last_save = now;
        }
        r->samples.push_back(sample);
        event = BatterySampleEvent{session.id, std::move(sample)};
      }
    }
    if (!event) {  // the append failed; the stop takes the lock itself
      stop_recording(app, token, "Couldn't save the recording");
      return;
    }
    send_event(app, "battery-sample", base::json::to_json(*event));
  }
}

// Wakes the thread of `token`'s recording, if it is the one in the slot.
void wake_thread(Recorder& recorder, const RecordingToken& token) {
  auto slot = recorder.thread.lock();
  if (slot->token == token) slot->worker.request_stop();
}

}  // namespace

void stop_recording(const framework::App& app, const RecordingToken& token, std::optional<std::string> reason) {
  if (!token) return;
  token->store(true);
  auto& recorder = app.state<Recorder>();
  wake_thread(recorder, token);
  auto& store = app.state<BatteryStore>();
  RecorderStatus status;
  {
    auto r = recorder.inner.lock();
    if (r->token != token) return;
    r->token.reset();
    r->recording = false;
    r->error = reason;
    if (r->session) {
      // Sample times never go back, the wall clock may have: the end is not before the last sample.
      uint64_t ended = base::unix_ms(*recorder.clock);
      if (auto last = r->samples.last_t()) ended = std::max(ended, *last);
      r->session->endedAt = ended;
      if (auto saved = save_session_summary(store.folder, *r->session); !saved)
        base::warn(kLog, "failed to save battery session {}: {}", r->session->id, saved.error().text());
    }
    status = recorder_status(*r);
  }
  notice("Battery recording stopped", std::move(reason));
  emit_recorder_status(app, status);
}

void Recorder::connection_event(const framework::App& app, const SessionNews& news) {
  if (std::holds_alternative<cvn::transport::event::Closed>(news.event)) stop_on_disconnect(app);
}

void stop_on_disconnect(const framework::App& app) {
  // Without the battery states (setup ended before them) nothing can be recording.
  auto* recorder = app.try_state<Recorder>();
  if (!recorder) return;
  RecordingToken token = recorder->inner.lock()->token;
  if (token) stop_recording(app, token, "Keyboard disconnected");
}

std::expected<RecorderStatus, std::string> battery_start(const framework::App& app) {
  std::optional<DeviceInfo> device;
  {
    auto c = app.state<ConnectionState>().inner.lock();
    if (c->current.status == ConnectionPhase::Ready && c->session) device = c->current.device;
  }
  if (!device) return std::unexpected("No keyboard connected");
  // Before the running-recording check, so it answers while one runs too.
  if (device->model != dorn::core::KeyboardModel::WirelessPellion) return std::unexpected("Battery telemetry needs a Wireless Pellion");

  auto& recorder = app.state<Recorder>();
  auto& store = app.state<BatteryStore>();
  auto token = std::make_shared<std::atomic<bool>>(false);
  RecorderStatus status;
  {
    auto r = recorder.inner.lock();
    if (r->recording) return recorder_status(*r);
    Session session;
    session.startedAt = base::unix_ms(*recorder.clock);
    session.transport = device->transport == Transport::Ble ? SessionTransport::Ble : SessionTransport::Usb;
    session.deviceName = device_display_name(*device);
    // The id is held by its (empty) samples file, so two starts in one millisecond never share it.
    auto id = reserve_session_id(store.folder, session.startedAt);
    if (!id) {
      base::warn(kLog, "failed to save battery session {}: {}", fmt::format("{:x}", session.startedAt), id.error().text());
      return std::unexpected("Couldn't save the recording");
    }
    session.id = std::move(*id);
    if (auto saved = save_session_summary(store.folder, session); !saved) {
      base::warn(kLog, "failed to save battery session {}: {}", session.id, saved.error().text());
      std::error_code ec;
      std::filesystem::remove(samples_path(store.folder, session.id), ec);
      return std::unexpected("Couldn't save the recording");
    }
    r->session = std::move(session);
    r->error.reset();
    r->recording = true;
    r->samples.clear();
    r->token = token;
    status = recorder_status(*r);
  }

  auto worker = base::Worker::spawn("app-battery", base::kThreadStack,
                                    [app, device = *device, token](base::StopToken wake) mutable {
                                      run_recorder(app, std::move(device), token, wake);
                                    });
  if (!worker) {
    base::warn(kLog, "could not start the battery recording: {}", worker.error().text());
    stop_recording(app, token, "Couldn't start the recording");
    return recorder_status(*recorder.inner.lock());
  }
  {
    auto slot = recorder.thread.lock();
    slot->token = token;
    slot->worker = std::move(*worker);  // the previous recording's thread has been told to end
    // A stop between the spawn and here found the slot still holding the previous recording.
    if (token->load()) slot->worker.request_stop();
  }
  notice("Battery recording started");
  emit_recorder_status(app, status);
  return status;
}

RecorderStatus battery_stop(const framework::App& app) {
  auto& recorder = app.state<Recorder>();
  RecordingToken token = recorder.inner.lock()->token;
  if (token) stop_recording(app, token, std::nullopt);
  return recorder_status(*recorder.inner.lock());
}

RecorderLiveView battery_live(Recorder& recorder) {
  auto r = recorder.inner.lock();
  return RecorderLiveView{recorder_status(*r), r->samples.view()};
}

EventRows battery_events() {
  return {event<BatterySampleEvent>("battery-sample"), event<RecorderStatus>("battery-recorder")};
}

}  // namespace corvane
