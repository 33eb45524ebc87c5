#pragma once
// The keyboard session: the program's one live conversation with a connected keyboard.
//
// `start_session` starts the worker thread "cvn-hid-session", which from then on is the only user of
// the keyboard's HidWorker. The thread waits on one inbox that carries both the owner's requests and
// the keyboard's messages, in arrival order, and wakes for nothing else but its own deadlines. It
// forwards the application's requests, runs one-shot jobs with exclusive use of the link, turns every
// keyboard message into a ConnectionEvent, asks a Wireless Pellion for battery telemetry every 5 s and
// for its freeze record, and watches that the keyboard sends its layout within 5 s. Every wait goes
// through the session's Clock. Its events reach the owner through one stream, in order; a key press
// that nothing older waits before may instead go to the owner's sink at once (DirectKeys).
//
// Ends: every request handle dropped or a stop requested on the worker, after the requests queued
// before it (no event); no layout within 5 s (Closed{Failed(PractiqUnavailable)}); the link ended, or
// the HID worker's messages ended without LinkClosed, or the HID worker is gone after a job, or the
// inbox ended (Closed{DeviceLost}); nobody listens to the events (no event).
//
// The session keeps its own copy of the profile's key list: the caller's may go once it has started.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/worker.h"
#include "cvn/transport/battery_sample.h"
#include "cvn/transport/device.h"
#include "cvn/transport/session_events.h"
#include "dorn/core/device_record.h"
#include "dorn/core/hid_worker.h"

namespace cvn::transport {

// The live connection's error for a failed open: no keyboard found is DeviceNotFound, a HID error
// that shows a refused permission is AccessDenied, anything else Transport; both carry the
// transport's own text.
[[nodiscard]] ConnectionError connection_error(const dorn::core::TransportError& error);

struct SessionInfo {
  std::optional<std::pair<std::string, std::string>> handshake;  // layout id, revision id
  std::optional<uint8_t> protocol_version;
};

// A one-shot job run on the session's thread with the link to itself. It hands every message it
// receives to the sink, also the ones it keeps, and returns at once when the link ends. Requests that
// arrive meanwhile wait until it has returned.
using SessionJob = std::move_only_function<void(dorn::core::HidLink&, SessionInfo, dorn::core::MessageSink)>;

namespace request {
struct Forward {
  std::vector<uint8_t> payload;
  dorn::hid_proto::MessageType kind = dorn::hid_proto::MessageType::Layout;
};
struct Run {
  SessionJob job;
};
}  // namespace request
using SessionRequest = std::variant<request::Forward, request::Run>;

// The owner's last request handle went, or a stop was requested on the worker.
struct OwnerGone {};
// The HID worker's messages ended; without its LinkClosed first, the worker thread failed.
struct ReportsEnded {};
// The session thread's one inbox: the owner's requests and the keyboard's messages, in arrival order.
using SessionInput = std::variant<SessionRequest, dorn::hid_proto::HidMessage, OwnerGone, ReportsEnded>;

class LiveSession;

// The short way of a session's key presses. A key event is the one event its owner only passes on;
// once the owner has opened this path and has handled every event it took from the stream, the
// session thread hands a key event to the owner's sink itself instead of queuing it, so the press
// does not wait for the owner's thread to wake. Any event still in the stream or in the owner's hands
// keeps the keys behind it in the stream: the events keep the order the keyboard sent them in.
class DirectKeys {
 public:
  using Sink = std::function<void(const event::Key&)>;
  // The owner's side. `open`: key events may go to `sink` from now on (on the session thread, never
  // two at once). `handled`: the event last taken from the stream has been dealt with. `close`: no
  // key goes to the sink any more; a call in progress has returned.
  void open(Sink sink);
  void handled();
  void close();

  // The session's side: true when `key` went to the sink; false when it must be queued, which
  // `queued` then counts (as every other event the session queues).
  bool deliver(const event::Key& key);
  void queued();

 private:
  std::mutex mutex_;
  Sink sink_;
  uint64_t unhandled_ = 0;  // queued or taken, not yet handled
};

// The owner's handle for requests. Copies share one handle; when the last copy is dropped the session
// ends after the requests already queued.
class RequestSender {
 public:
  RequestSender() = default;
  // False (and the request dropped) once the session has ended or the handle is empty.
  bool send(SessionRequest request) const;
  // Drops this copy.
  void reset() { handle_.reset(); }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  friend std::expected<LiveSession, ConnectionError> start_session(DeviceInfo, const KeyboardProfile&,
                                                                        dorn::core::HidWorker, base::Clock&);
  struct Handle {
    base::Sender<SessionInput> inbox;
    ~Handle() { inbox.send(OwnerGone{}); }
  };
  std::shared_ptr<Handle> handle_;
};

class LiveSession {
 public:
  LiveSession(LiveSession&&) noexcept = default;
  LiveSession& operator=(LiveSession&&) noexcept = default;

  RequestSender& requests() { return requests_; }
  const DeviceInfo& device() const { return device_; }
  // The event stream; taken once.
  base::Receiver<ConnectionEvent> take_events() { return std::move(events_); }
  // The short way of its key events; shared with the session thread.
  const std::shared_ptr<DirectKeys>& direct_keys() const { return direct_keys_; }
  [[nodiscard]] bool worker_finished() const { return worker_.finished(); }
  // The session thread: `join_for` bounds the wait for its end; dropping the session stops it.
  base::Worker& worker() { return worker_; }

 private:
  friend std::expected<LiveSession, ConnectionError> start_session(DeviceInfo, const KeyboardProfile&,
                                                                     dorn::core::HidWorker, base::Clock&);
  LiveSession() = default;
  RequestSender requests_;
  DeviceInfo device_;
  base::Receiver<ConnectionEvent> events_;
  std::shared_ptr<DirectKeys> direct_keys_;
  base::Worker worker_;
};

[[nodiscard]] std::expected<LiveSession, ConnectionError> start_session(DeviceInfo device, const KeyboardProfile& profile,
                                                                        dorn::core::HidWorker hid,
                                                                        base::Clock& clock = base::real_clock());

// Switches the keyboard to `layer` (on) or gives the layer back (off). Never waits; a session that has
// ended takes nothing.
void set_layer(const RequestSender& requests, bool on, uint8_t layer);

// The battery recorder's job: telemetry and charge telemetry, 600 ms each, then one Sample on
// `reply`. Ends without a reply when the link is lost.
[[nodiscard]] SessionJob battery_telemetry_job(base::Sender<Sample> reply, uint64_t t, base::Clock& clock);

}  // namespace cvn::transport
