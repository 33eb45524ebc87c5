#include "cvn/transport/session.h"

#include <cstring>

namespace cvn::transport {
namespace {

namespace hp = dorn::hid_proto;
using dorn::core::HidWorker;
using namespace std::chrono_literals;

constexpr auto kHandshakeWait = 5s;
constexpr auto kTelemetryEvery = 5s;
constexpr auto kMessageWait = 50ms;
constexpr auto kFreezeReadAgain = 60s;
constexpr auto kFreezeRetry = 10s;
constexpr auto kJobAnswerWait = 600ms;
constexpr size_t kFreezeBytes = 36;
constexpr uint8_t kWirelessPellion = 4;

struct State {
  std::span<const KeyShape> keys;
  std::optional<std::pair<std::string, std::string>> handshake;
  std::optional<uint8_t> protocol_version;
  std::optional<base::SteadyTime> freeze_due;
  base::Sender<ConnectionEvent> events;
  bool wireless = false;
  bool handshake_seen = false;
  bool closed = false;
  std::optional<base::SteadyTime> telemetry_due;
  base::SteadyTime handshake_deadline;
};

// The one handler for every message that reaches the session: from the wait, a freeze read or a job.
void handle_session_message(State& s, HidWorker& hid, base::Clock& clock, hp::HidMessage m) {
  if (s.closed) return;
  const bool link_ended = std::holds_alternative<hp::LinkClosed>(m);
  if (auto* layout = std::get_if<hp::Layout>(&m)) {
    s.handshake_seen = true;
    s.handshake = std::pair{layout->layout_id, layout->revision_id};
  } else if (auto* v = std::get_if<hp::ProtocolVersion>(&m)) {
    s.protocol_version = v->version;
    if (s.wireless) {
      s.freeze_due = clock.now();
      if (v->version > 5) hid.send(18, {});
    }
  }
  if (auto ev = session_event_from_message(std::move(m), s.keys)) {
    if (!s.events.send(std::move(*ev))) s.closed = true;
  }
  if (link_ended) s.closed = true;
}

void send_event(State& s, ConnectionEvent ev) {
  if (!s.events.send(std::move(ev))) s.closed = true;
}

event::Closed device_lost() { return event::Closed{CloseReason{CloseReason::Kind::DeviceLost, std::nullopt}}; }

// The freeze record watch: one read, then when the next one is due (none: never again).
void read_freeze_record(State& s, HidWorker& hid, base::Clock& clock, const MessageSink& sink) {
  auto record = read_device_record(hid, 0, kFreezeBytes, sink, clock);
  if (s.closed) return;
  const auto now = clock.now();
  using K = RecordReadError::Kind;
  if (record) {
    s.freeze_due = now + kFreezeReadAgain;
    const auto& r = *record;
    if (r.size() >= kFreezeBytes && std::memcmp(r.data(), "NFRZ", 4) == 0)
      send_event(s, event::FreezeRecord{(r[10] & 1) != 0, r[11]});
  } else if (record.error().kind == K::Absent) {
    s.freeze_due = now + kFreezeReadAgain;
    send_event(s, event::FreezeRecord{false, 0});
  } else if (record.error().kind == K::NoAnswer) {
    s.freeze_due.reset();
  } else {
    s.freeze_due = now + kFreezeRetry;
  }
}

void run_session(State s, HidWorker hid, base::Receiver<SessionRequest> requests, base::Clock& clock,
                 base::SteadyTime start) {
  s.handshake_deadline = start + kHandshakeWait;
  if (s.wireless) s.telemetry_due = start;
  MessageSink sink = [&](hp::HidMessage m) { handle_session_message(s, hid, clock, std::move(m)); };

  [&] {
    for (;;) {
      // 1. Requests, all of them, in order.
      for (;;) {
        auto r = requests.try_recv();
        if (!r) {
          if (r.error() == base::RecvError::Disconnected) return;  // the owner closed the session
          break;
        }
        if (auto* fwd = std::get_if<request::Forward>(&*r)) {
          hid.send(fwd->kind, fwd->payload);
          continue;
        }
        auto& run = std::get<request::Run>(*r);
        SessionInfo info{s.handshake, s.protocol_version};
        run.job(hid, std::move(info), sink);
        run.job = nullptr;
        if (s.closed) return;
        if (hid.finished()) {
          send_event(s, device_lost());
          return;
        }
      }
      // 2. Battery telemetry of a wireless keyboard. After a stall the next request is 5 s from now,
      // so a late loop sends one request instead of a burst.
      if (s.telemetry_due && clock.now() >= *s.telemetry_due) {
        hid.send(13, {});
        auto next = *s.telemetry_due + kTelemetryEvery;
        const auto now = clock.now();
        s.telemetry_due = next > now ? next : now + kTelemetryEvery;
      }
      // 3. The freeze record.
      if (s.freeze_due && clock.now() >= *s.freeze_due) {
        read_freeze_record(s, hid, clock, sink);
        if (s.closed) return;
      }
      // 4. The keyboard must say who it is within 5 s.
      if (!s.handshake_seen && clock.now() >= s.handshake_deadline) {
        send_event(s, event::Closed{CloseReason{CloseReason::Kind::Failed,
                                                ConnectionError{ConnectionError::Kind::PractiqUnavailable, {}}}});
        return;
      }
      // 5. The next message.
      auto m = hid.next_until(clock.now() + kMessageWait, clock);
      if (!m) {
        if (m.error() == base::RecvError::Disconnected) {
          // The HID worker ended without saying so: the keyboard is as good as gone.
          send_event(s, device_lost());
          return;
        }
        continue;
      }
      sink(std::move(*m));
      if (s.closed) return;
    }
  }();

  // Ending, in this order: the event stream, the handshake, the request channel, the HID link.
  s.events.reset();
  s.handshake.reset();
  requests.reset();
  { HidWorker gone = std::move(hid); }
}

enum class Outcome { Got, Timeout, Lost };

// Sends request `type` and waits 600 ms for the first answer of kind T, keeping a copy.
template <class T>
Outcome ask(HidWorker& hid, const MessageSink& sink, base::Clock& clock, uint8_t type, std::optional<T>& kept) {
  hid.send(type, {});
  const auto deadline = clock.now() + kJobAnswerWait;
  for (;;) {
    auto m = hid.next_until(deadline, clock);
    if (!m) {
      if (m.error() == base::RecvError::Disconnected || hid.finished()) return Outcome::Lost;
      return Outcome::Timeout;
    }
    if (std::holds_alternative<hp::LinkClosed>(*m)) {
      sink(std::move(*m));
      return Outcome::Lost;
    }
    if (auto* answer = std::get_if<T>(&*m)) {
      kept = *answer;
      sink(std::move(*m));
      return Outcome::Got;
    }
    sink(std::move(*m));
  }
}

}  // namespace

std::expected<LiveSession, ConnectionError> start_session(DeviceInfo device, const KeyboardProfile& profile,
                                                          HidWorker hid, base::Clock& clock) {
  auto [req_tx, req_rx] = base::channel<SessionRequest>();
  auto [ev_tx, ev_rx] = base::channel<ConnectionEvent>();
  State s;
  s.keys = profile.keys;
  s.events = std::move(ev_tx);
  s.wireless = device.model == kWirelessPellion;

  LiveSession session;
  session.done_ = std::make_shared<std::atomic<bool>>(false);
  auto done = session.done_;
  auto shared_hid = std::make_shared<HidWorker>(std::move(hid));
  auto thread = base::spawn_thread(
      "cvn-hid-session", base::kThreadStack,
      [s = std::move(s), shared_hid, req_rx = std::move(req_rx), &clock, done, start = clock.now()]() mutable {
        HidWorker link = std::move(*shared_hid);
        shared_hid.reset();
        run_session(std::move(s), std::move(link), std::move(req_rx), clock, start);
        *done = true;
      });
  if (!thread) return std::unexpected(ConnectionError{ConnectionError::Kind::Transport, thread.error().text()});
  session.requests_ = std::move(req_tx);
  session.device_ = std::move(device);
  session.worker_ = std::move(*thread);
  session.events_ = std::move(ev_rx);
  return session;
}

void set_layer(const base::Sender<SessionRequest>& requests, bool on, uint8_t layer) {
  requests.send(request::Forward{{static_cast<uint8_t>(on ? 1 : 0), layer}, 4});
}

SessionJob battery_telemetry_job(base::Sender<Sample> reply, uint64_t t, base::Clock& clock) {
  return [reply = std::move(reply), t, &clock](HidWorker& hid, SessionInfo, MessageSink sink) mutable {
    std::vector<std::string> errors;
    std::optional<hp::BatteryTelemetry> telemetry;
    std::optional<hp::ChargeTelemetry> charge;
    auto first = ask(hid, sink, clock, 13, telemetry);
    if (first == Outcome::Lost) return;
    if (first == Outcome::Timeout) errors.emplace_back("telemetry: no reply");
    auto second = ask(hid, sink, clock, 14, charge);
    if (second == Outcome::Lost) return;
    if (second == Outcome::Timeout) errors.emplace_back("charge telemetry: no reply");
    reply.send(build_sample(t, telemetry, charge, std::move(errors)));
  };
}

}  // namespace cvn::transport
