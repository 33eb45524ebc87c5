#include "app/diagnostics/telemetry_poller.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

#include "app/connection/connection.h"
#include "base/format.h"
#include "base/log.h"
#include "base/worker.h"
#include "cvn/transport/usb_telemetry.h"

namespace corvane {

namespace {

using namespace std::chrono_literals;
using Kind = DeviceOpenError::Kind;

constexpr auto kCycle = 1s;       // between cycles
constexpr auto kFirstPoll = 1s;   // a new keyboard waits this long
constexpr auto kAnswered = 15s;   // after a success
constexpr uint64_t kBaseDelay = 15;
constexpr uint64_t kLongestDelay = 300;

DeviceOpenError from_exchange(const dorn::core::HidExchangeError& e) {
  using EK = dorn::core::HidExchangeError::Kind;
  switch (e.kind) {
    case EK::NotFound:
      return {Kind::NotFound, {}};
    case EK::Open:
      return {Kind::Open, e.text};
    case EK::NoAnswer:
      break;
  }
  return {Kind::NoAnswer, {}};
}

// The keyboard the live connection holds or is opening, and whether it is moving to the other
// transport.
struct LiveHold {
  std::optional<DeviceId> connected;
  bool moving = false;
};

LiveHold live_hold(const framework::App& app) {
  auto fields = app.state<ConnectionState>().inner.lock();
  LiveHold hold;
  const bool live = fields->session.has_value() || fields->current.status != ConnectionPhase::Disconnected;
  if (fields->current.device && live) hold.connected = fields->current.device->id;
  hold.moving = fields->moved_from.has_value();
  return hold;
}

void update_entry(PollSchedule& entry, const DeviceId& id, const std::optional<DeviceOpenError>& failure,
                  base::SteadyTime t) {
  if (!failure) {
    entry = PollSchedule{std::nullopt, t + kAnswered, 0};
    return;
  }
  const auto& f = *failure;
  if (f.kind != Kind::Busy && f.kind != Kind::Open && entry.failures < std::numeric_limits<uint32_t>::max())
    ++entry.failures;
  entry.next_at = t + telemetry_backoff(entry.failures);
  if (f != entry.last_failure && f.kind != Kind::Busy)
    base::debug(kUsbTelemetryLog, "no telemetry from DeviceId({}) on USB: {}", base::debug(id), f.debug());
  entry.last_failure = f;
}

}  // namespace

std::string DeviceOpenError::debug() const {
  switch (kind) {
    case Kind::Unsupported:
      return "Unsupported";
    case Kind::Busy:
      return "Busy";
    case Kind::NotFound:
      return "NotFound";
    case Kind::Open:
      return "Open(" + base::debug(text) + ")";
    case Kind::NoAnswer:
      break;
  }
  return "NoAnswer";
}

bool wants_usb_telemetry(const DeviceInfo& device) {
  return device.transport == Transport::Usb && device.kind.is_keyboard() &&
         device.model == dorn::core::KeyboardModel::WirelessPellion;
}

std::chrono::seconds telemetry_backoff(uint32_t failures) {
  // 15 × 2^n below 300; 2^n stands at 2^32 − 1 from n = 32 on, far past the cap.
  const uint64_t doubling = failures >= 32 ? std::numeric_limits<uint32_t>::max() : uint64_t{1} << failures;
  const uint64_t delay = kBaseDelay * doubling;
  return std::chrono::seconds(delay < kLongestDelay ? delay : kLongestDelay);
}

std::expected<Battery, DeviceOpenError> poll_usb_telemetry(const DeviceInfo& device, base::Clock& clock) {
  if (!wants_usb_telemetry(device)) return std::unexpected(DeviceOpenError{Kind::Unsupported, {}});
  // Never waited for: whoever holds it (a connection being opened, an update) goes first.
  std::unique_lock lock(hid_open_lock(), std::try_to_lock);
  if (!lock.owns_lock()) return std::unexpected(DeviceOpenError{Kind::Busy, {}});
  auto battery = cvn::transport::read_usb_battery(device, clock);
  if (!battery) return std::unexpected(from_exchange(battery.error()));
  return *battery;
}

void usb_telemetry_cycle(const framework::App& app, TelemetrySchedule& schedule, base::Clock& clock) {
  const auto& devices = app.state<DeviceMap>();
  std::vector<DeviceId> kept;
  for (const auto& d : devices.snapshot())
    if (wants_usb_telemetry(d)) kept.push_back(d.id);
  const auto now = clock.now();

  std::erase_if(schedule, [&](const auto& entry) { return std::ranges::find(kept, entry.first) == kept.end(); });
  for (const auto& id : kept) schedule.try_emplace(id, PollSchedule{std::nullopt, now + kFirstPoll, 0});

  std::vector<DeviceId> due;
  for (const auto& [id, entry] : schedule)
    if (entry.next_at <= now) due.push_back(id);

  for (const auto& id : due) {
    // A skipped keyboard keeps its entry: it is due again in the next cycle.
    if (devices_held(app)) continue;
    const auto hold = live_hold(app);
    if (hold.moving || hold.connected == id) continue;
    const auto record = devices.get(id);
    if (!record) continue;

    auto battery = poll_usb_telemetry(*record, clock);
    if (battery) set_battery(app, id, *battery);
    const auto t = clock.now();
    update_entry(schedule[id], id, battery ? std::nullopt : std::optional(battery.error()), t);
  }
}

void run_usb_telemetry(framework::App app, base::Clock& clock, base::StopToken stop) {
  TelemetrySchedule schedule;
  while (!stop.wait_for(clock, kCycle)) usb_telemetry_cycle(app, schedule, clock);
}

namespace {

// The reads go on until the process ends. Then, before the process's other statics go away, the
// thread is asked to stop and given the time to finish a poll; one that still has not ended is let
// go (it is stuck in the system's HID calls).
struct TelemetryThread {
  base::Worker worker;
  ~TelemetryThread() {
    worker.request_stop();
    if (worker.joinable()) (void)worker.join_for(base::real_clock(), std::chrono::seconds(2));
  }
};

}  // namespace

void start_usb_telemetry(const framework::App& app) {
  static TelemetryThread thread;
  auto worker = base::Worker::spawn("app-usb-telem", base::kThreadStack, [app](base::StopToken stop) {
    run_usb_telemetry(app, base::real_clock(), std::move(stop));
  });
  if (!worker) {
    base::warn(kUsbTelemetryLog, "could not start the USB telemetry reads: {}", worker.error().text());
    return;
  }
  thread.worker = std::move(*worker);  // an earlier application's reads are asked to stop
}

}  // namespace corvane
