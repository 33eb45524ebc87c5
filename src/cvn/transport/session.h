#pragma once
// The keyboard session: the program's one live conversation with a connected keyboard.
//
// `start_session` starts the worker thread "cvn-hid-session", which from then on is the only user of
// the keyboard's HidWorker. It forwards the application's requests, runs one-shot jobs with exclusive
// use of the link, turns every keyboard message into a ConnectionEvent, asks a Wireless Pellion for
// battery telemetry every 5 s and for its freeze record, and watches that the keyboard sends its
// layout within 5 s. Every wait goes through the session's Clock.
//
// Ends: every request sender dropped (no event); no layout within 5 s (Closed{Failed(
// PractiqUnavailable)}); the link ended, or the HID worker is gone after a job, or its report channel
// ended (Closed{DeviceLost}); nobody listens to the events (no event).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/thread.h"
#include "cvn/transport/battery_sample.h"
#include "cvn/transport/device.h"
#include "cvn/transport/device_record.h"
#include "cvn/transport/session_events.h"
#include "dorn/core/hid_worker.h"

namespace cvn::transport {

struct SessionInfo {
  std::optional<std::pair<std::string, std::string>> handshake;  // layout id, revision id
  std::optional<uint8_t> protocol_version;
};

// A one-shot job run on the session's thread with the link to itself. It hands every message it
// receives to the sink, also the ones it keeps, and returns at once when the link ends.
using SessionJob = std::move_only_function<void(dorn::core::HidWorker&, SessionInfo, MessageSink)>;

namespace request {
struct Forward {
  std::vector<uint8_t> payload;
  uint8_t kind = 0;
};
struct Run {
  SessionJob job;
};
}  // namespace request
using SessionRequest = std::variant<request::Forward, request::Run>;

class LiveSession {
 public:
  LiveSession(LiveSession&&) noexcept = default;
  LiveSession& operator=(LiveSession&&) noexcept = default;

  base::Sender<SessionRequest>& requests() { return requests_; }
  const DeviceInfo& device() const { return device_; }
  // The event stream; taken once.
  base::Receiver<ConnectionEvent> take_events() { return std::move(events_); }
  bool worker_finished() const { return done_->load(); }
  base::Thread& worker() { return worker_; }

 private:
  friend std::expected<LiveSession, ConnectionError> start_session(DeviceInfo, const KeyboardProfile&,
                                                                     dorn::core::HidWorker, base::Clock&);
  LiveSession() = default;
  base::Sender<SessionRequest> requests_;
  DeviceInfo device_;
  base::Thread worker_;
  base::Receiver<ConnectionEvent> events_;
  std::shared_ptr<std::atomic<bool>> done_;
};

[[nodiscard]] std::expected<LiveSession, ConnectionError> start_session(DeviceInfo device, const KeyboardProfile& profile,
                                                                        dorn::core::HidWorker hid,
                                                                        base::Clock& clock = base::real_clock());

// Switches the keyboard to `layer` (on) or gives the layer back (off). Never waits; a session that has
// ended takes nothing.
void set_layer(const base::Sender<SessionRequest>& requests, bool on, uint8_t layer);

// The battery recorder's job: telemetry and charge telemetry, 600 ms each, then one Sample on
// `reply`. Ends without a reply when the link is lost.
SessionJob battery_telemetry_job(base::Sender<Sample> reply, uint64_t t, base::Clock& clock);

}  // namespace cvn::transport
