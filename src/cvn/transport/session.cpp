#include "cvn/transport/session.h"

#include <cerrno>
#include <string_view>
#include <deque>

namespace cvn::transport {
namespace {

namespace hp = dorn::hid_proto;
using namespace std::chrono_literals;

constexpr auto kHandshakeWait = 5s;
constexpr auto kTelemetryEvery = 5s;
constexpr auto kFreezeReadAgain = 60s;
constexpr auto kFreezeRetry = 10s;
constexpr auto kJobAnswerWait = 600ms;

struct State {
  std::vector<KeyShape> keys;  // the session's own copy
  std::optional<std::pair<std::string, std::string>> handshake;
  std::optional<uint8_t> protocol_version;
  std::optional<base::SteadyTime> freeze_due;
  base::Sender<ConnectionEvent> events;
  std::shared_ptr<DirectKeys> direct_keys;
  bool wireless = false;
  bool handshake_seen = false;
  bool closed = false;
  std::optional<base::SteadyTime> telemetry_due;
  base::SteadyTime handshake_deadline;
};

void send_event(State& s, ConnectionEvent ev) {
  if (auto* key = std::get_if<event::Key>(&ev); key && s.direct_keys->deliver(*key)) return;
  s.direct_keys->queued();
  if (!s.events.send(std::move(ev))) s.closed = true;
}

// The one handler for every message that reaches the session: from the wait, a freeze read or a job.
void handle_session_message(State& s, const dorn::core::HidLink& hid, base::Clock& clock, hp::HidMessage m) {
  if (s.closed) return;
  const bool link_ended = std::holds_alternative<hp::LinkClosed>(m);
  if (auto* layout = std::get_if<hp::Layout>(&m)) {
    s.handshake_seen = true;
    s.handshake = std::pair{layout->layout_id, layout->revision_id};
  } else if (auto* v = std::get_if<hp::ProtocolVersion>(&m)) {
    s.protocol_version = v->version;
    if (s.wireless) {
      s.freeze_due = clock.now();
      if (v->version > 5) hid.send(hp::MessageType::RadioInfo);
    }
  }
  if (auto ev = session_event_from_message(std::move(m), s.keys)) send_event(s, std::move(*ev));
  if (link_ended) s.closed = true;
}

event::Closed device_lost() { return event::Closed{CloseReason{CloseReason::Kind::DeviceLost, std::nullopt}}; }

// The freeze record watch: one read, then when the next one is due (none: never again).
void read_freeze_record(State& s, dorn::core::HidLink& hid, base::Clock& clock, const dorn::core::MessageSink& sink) {
  auto record = dorn::core::read_device_record(hid, 0, kFreezeRecordBytes, sink, clock);
  if (s.closed) return;
  const auto now = clock.now();
  using K = dorn::core::RecordReadError::Kind;
  if (record) {
    s.freeze_due = now + kFreezeReadAgain;
    if (auto freeze = freeze_record_from(*record)) send_event(s, *freeze);
  } else if (record.error().kind == K::Absent) {
    s.freeze_due = now + kFreezeReadAgain;
    send_event(s, event::FreezeRecord{false, 0});
  } else if (record.error().kind == K::NoAnswer) {
    s.freeze_due.reset();
  } else {
    s.freeze_due = now + kFreezeRetry;
  }
}

// The link as the session's jobs and its freeze read see it: messages come from the inbox, and
// whatever else arrives meanwhile waits in `later` until the session's own loop takes it.
class InboxLink final : public dorn::core::HidLink {
 public:
  InboxLink(dorn::core::HidWorker& hid, base::Receiver<SessionInput>& inbox, std::deque<SessionInput>& later)
      : hid_(hid), inbox_(inbox), later_(later) {}

  using dorn::core::HidLink::send;
  void send(uint8_t type, std::span<const uint8_t> payload) const override { hid_.send(type, payload); }
  std::expected<hp::HidMessage, base::RecvError> next_until(base::SteadyTime deadline, base::Clock& clock) override {
    if (reports_ended_) return std::unexpected(base::RecvError::Disconnected);
    for (;;) {
      auto in = inbox_.recv_until(deadline, clock);
      if (!in) return std::unexpected(in.error());
      if (auto* m = std::get_if<hp::HidMessage>(&*in)) return std::move(*m);
      if (std::holds_alternative<ReportsEnded>(*in)) {
        // The job sees its link end; the session's own loop ends the session after it.
        reports_ended_ = true;
        later_.push_back(std::move(*in));
        return std::unexpected(base::RecvError::Disconnected);
      }
      later_.push_back(std::move(*in));
    }
  }
  bool finished() const override { return reports_ended_ || hid_.finished(); }

 private:
  dorn::core::HidWorker& hid_;
  base::Receiver<SessionInput>& inbox_;
  std::deque<SessionInput>& later_;
  bool reports_ended_ = false;
};

// The earliest moment the session has something to do of its own accord.
base::SteadyTime next_deadline(const State& s) {
  auto at = base::SteadyTime::max();
  if (s.telemetry_due) at = std::min(at, *s.telemetry_due);
  if (s.freeze_due) at = std::min(at, *s.freeze_due);
  if (!s.handshake_seen) at = std::min(at, s.handshake_deadline);
  return at;
}

void run_session(State s, dorn::core::HidWorker hid, base::Receiver<SessionInput> inbox, base::Clock& clock,
                 base::SteadyTime start) {
  s.handshake_deadline = start + kHandshakeWait;
  if (s.wireless) s.telemetry_due = start;
  std::deque<SessionInput> later;
  InboxLink link(hid, inbox, later);
  dorn::core::MessageSink sink = [&](hp::HidMessage m) { handle_session_message(s, hid, clock, std::move(m)); };

  [&] {
    for (;;) {
      // 1. Battery telemetry of a wireless keyboard. After a stall the next request is 5 s from now,
      // so a late loop sends one request instead of a burst.
      if (s.telemetry_due && clock.now() >= *s.telemetry_due) {
        hid.send(hp::MessageType::BatteryTelemetry);
        auto next = *s.telemetry_due + kTelemetryEvery;
        const auto now = clock.now();
        s.telemetry_due = next > now ? next : now + kTelemetryEvery;
      }
      // 2. The freeze record.
      if (s.freeze_due && clock.now() >= *s.freeze_due) {
        read_freeze_record(s, link, clock, sink);
        if (s.closed) return;
      }
      // 3. The keyboard must say who it is within 5 s.
      if (!s.handshake_seen && clock.now() >= s.handshake_deadline) {
        send_event(s, event::Closed{CloseReason{CloseReason::Kind::Failed,
                                                ConnectionError{ConnectionError::Kind::PractiqUnavailable, {}}}});
        return;
      }
      // 4. The next input: what a job or a read left over first, then the inbox until the next deadline.
      SessionInput in;
      if (!later.empty()) {
        in = std::move(later.front());
        later.pop_front();
      } else {
        auto got = inbox.recv_until(next_deadline(s), clock);
        if (!got) {
          if (got.error() == base::RecvError::Disconnected) {
            // Neither the owner nor the HID worker is left: the keyboard is as good as gone.
            send_event(s, device_lost());
            return;
          }
          continue;
        }
        in = std::move(*got);
      }
      if (std::holds_alternative<OwnerGone>(in)) return;  // the owner closed the session
      if (std::holds_alternative<ReportsEnded>(in)) {
        // No LinkClosed came first (that would have closed the session): the HID worker failed, and
        // nothing more will come from the keyboard.
        send_event(s, device_lost());
        return;
      }
      if (auto* m = std::get_if<hp::HidMessage>(&in)) {
        sink(std::move(*m));
        if (s.closed) return;
        continue;
      }
      auto& request = std::get<SessionRequest>(in);
      if (auto* fwd = std::get_if<request::Forward>(&request)) {
        hid.send(fwd->kind, fwd->payload);
        continue;
      }
      auto& run = std::get<request::Run>(request);
      SessionInfo info{s.handshake, s.protocol_version};
      run.job(link, std::move(info), sink);
      run.job = nullptr;
      if (s.closed) return;
      if (hid.finished()) {
        send_event(s, device_lost());
        return;
      }
    }
  }();

  // Ending, in this order: the event stream, the handshake, the inbox, the HID link.
  s.events.reset();
  s.handshake.reset();
  later.clear();
  inbox.reset();
  { dorn::core::HidWorker gone = std::move(hid); }
}

enum class Outcome { Got, Timeout, Lost };

// Sends request `type` and waits 600 ms for the first answer of kind T, keeping a copy.
template <class T>
Outcome ask(dorn::core::HidLink& hid, const dorn::core::MessageSink& sink, base::Clock& clock, hp::MessageType type, std::optional<T>& kept) {
  hid.send(type);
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

void DirectKeys::open(Sink sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

void DirectKeys::handled() {
  std::lock_guard lock(mutex_);
  if (unhandled_ > 0) --unhandled_;
}

void DirectKeys::close() {
  std::lock_guard lock(mutex_);
  sink_ = nullptr;
}

bool DirectKeys::deliver(const event::Key& key) {
  // The sink runs under the lock: `close` returns only once it is done.
  std::lock_guard lock(mutex_);
  if (!sink_ || unhandled_ > 0) return false;
  sink_(key);
  return true;
}

void DirectKeys::queued() {
  std::lock_guard lock(mutex_);
  ++unhandled_;
}

bool RequestSender::send(SessionRequest request) const {
  return handle_ && handle_->inbox.send(std::move(request));
}

std::expected<LiveSession, ConnectionError> start_session(DeviceInfo device, const KeyboardProfile& profile,
                                                          dorn::core::HidWorker hid, base::Clock& clock) {
  auto [inbox_tx, inbox_rx] = base::channel<SessionInput>();
  auto [ev_tx, ev_rx] = base::channel<ConnectionEvent>();
  State s;
  s.keys.assign(profile.keys.begin(), profile.keys.end());
  s.events = std::move(ev_tx);
  s.direct_keys = std::make_shared<DirectKeys>();
  auto direct_keys = s.direct_keys;
  s.wireless = device.model == dorn::core::KeyboardModel::WirelessPellion;

  // The keyboard's messages go straight into the inbox, behind the ones that came before the session.
  // The HID worker drops its sink when its thread ends; the last copy going says so in the inbox.
  struct EndNotice {
    base::Sender<SessionInput> tx;
    ~EndNotice() { tx.send(ReportsEnded{}); }
  };
  hid.forward_reports([tx = inbox_tx, end = std::make_shared<EndNotice>(inbox_tx)](hp::HidMessage m) {
    return tx.send(std::move(m));
  });
  auto shared_hid = std::make_shared<dorn::core::HidWorker>(std::move(hid));
  auto worker = base::Worker::spawn(
      "cvn-hid-session", base::kThreadStack,
      [s = std::move(s), shared_hid, inbox_rx = std::move(inbox_rx), tx = inbox_tx, &clock,
       start = clock.now()](base::StopToken stop) mutable {
        dorn::core::HidWorker link = std::move(*shared_hid);
        shared_hid.reset();
        // A stop request reaches the session where it waits, after the requests queued before it.
        stop.on_stop([tx = std::move(tx)] { tx.send(OwnerGone{}); });
        run_session(std::move(s), std::move(link), std::move(inbox_rx), clock, start);
      });
  if (!worker) return std::unexpected(ConnectionError{ConnectionError::Kind::Transport, worker.error().text()});
  LiveSession session;
  session.requests_.handle_ = std::make_shared<RequestSender::Handle>();
  session.requests_.handle_->inbox = std::move(inbox_tx);
  session.device_ = std::move(device);
  session.worker_ = std::move(*worker);
  session.events_ = std::move(ev_rx);
  session.direct_keys_ = std::move(direct_keys);
  return session;
}

void set_layer(const RequestSender& requests, bool on, uint8_t layer) {
  requests.send(request::Forward{{static_cast<uint8_t>(on ? 1 : 0), layer}, dorn::hid_proto::MessageType::SetLayer});
}

SessionJob battery_telemetry_job(base::Sender<Sample> reply, uint64_t t, base::Clock& clock) {
  return [reply = std::move(reply), t, &clock](dorn::core::HidLink& hid, SessionInfo, dorn::core::MessageSink sink) mutable {
    std::vector<std::string> errors;
    std::optional<hp::BatteryTelemetry> telemetry;
    std::optional<hp::ChargeTelemetry> charge;
    auto first = ask(hid, sink, clock, hp::MessageType::BatteryTelemetry, telemetry);
    if (first == Outcome::Lost) return;
    if (first == Outcome::Timeout) errors.emplace_back("telemetry: no reply");
    auto second = ask(hid, sink, clock, hp::MessageType::ChargeTelemetry, charge);
    if (second == Outcome::Lost) return;
    if (second == Outcome::Timeout) errors.emplace_back("charge telemetry: no reply");
    reply.send(build_sample(t, telemetry, charge, std::move(errors)));
  };
}

}  // namespace cvn::transport

namespace cvn::transport {
namespace {

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// A refused permission: the system error behind the HID error, or the HID library's own message
// ending in the system's sentence for EPERM or EACCES.
bool permission_refused(const dorn::core::HidError& e) {
  if (e.io && (e.io->code == EPERM || e.io->code == EACCES)) return true;
  for (int code : {EPERM, EACCES}) {
    std::string sentence = base::IoError{code}.text();
    if (auto at = sentence.rfind(" (os error "); at != std::string::npos) sentence.resize(at);
    if (ends_with(e.message, ": " + sentence)) return true;
  }
  return ends_with(e.message, ": Operation not permitted") || ends_with(e.message, ": Permission denied");
}

}  // namespace

ConnectionError connection_error(const dorn::core::TransportError& error) {
  using K = ConnectionError::Kind;
  if (error.is<dorn::core::TransportError::NoKeyboardFound>()) return {K::DeviceNotFound, {}};
  if (auto* hid = error.get<dorn::core::TransportError::Hid>(); hid && permission_refused(hid->error))
    return {K::AccessDenied, error.text()};
  return {K::Transport, error.text()};
}

}  // namespace cvn::transport
