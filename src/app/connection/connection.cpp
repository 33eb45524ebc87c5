/*
 * Manages the live connection's bookkeeping and how it reaches the outside: the reset and attempt
 * counters of ConnectionFields, the activity-log text of errors and closes, the close that tells
 * the listeners, the three commands, and the JSON and TypeScript forms of the transport's error,
 * close reason and event. close_connection reads the device and takes the session under one lock,
 * resets, drops the session after the lock, and logs and tells Closed only when something was
 * open. stop_live_session, the exit path, empties the slot without telling anyone, closes the
 * request channel and waits up to kSessionWorkerStop for the worker. The ConnectionEvent encoder
 * and its TypeScript declaration describe the same variants and keys, so a change to one needs the
 * same change in the other.
 */
#include "app/connection/connection.h"

#include <fmt/format.h>

#include "app/connection/listeners.h"
#include "base/activity_log.h"

namespace corvane {
namespace {

using base::json::Json;
using EK = ConnectionError::Kind;
using RK = CloseReason::Kind;

}  // namespace

// Both counters advance so a captured session generation or attempt number no longer matches;
// clearing attempt_active lets claim_attempt succeed again.
bool ConnectionFields::reset() {
  pending_twin.reset();
  moved_from.reset();
  ++session_generation;
  ++attempt;
  attempt_active = false;
  const bool had_session = session.has_value();
  session.reset();
  // Also Ready without a session (a move between the keyboard's transports): that too was open.
  const bool was_open = current.status != ConnectionPhase::Disconnected;
  current = ConnectionStatus{};
  // A Ready status without a session also counts, so this returns true even when the slot was
  // already empty.
  return had_session || was_open;
}

std::optional<DeviceInfo> ConnectionFields::active_device() const {
  // A Disconnected status gives nothing, even when current.device is still set.
  if (current.status == ConnectionPhase::Disconnected) return std::nullopt;
  return current.device;
}

bool ConnectionFields::claim_attempt() {
  // Refused while a session exists or another attempt holds the claim; under the lock, the first
  // of two callers gets true and the second false. Unlike begin_attempt, the attempt number is
  // left as it is.
  if (session || attempt_active) return false;
  attempt_active = true;
  return true;
}

// Takes over unconditionally: clears the twin and move markers and returns a fresh number (attempt
// 4 becomes 5), different from any earlier attempt's.
uint64_t ConnectionFields::begin_attempt() {
  pending_twin.reset();
  moved_from.reset();
  attempt_active = true;
  return ++attempt;
}

void setup_connection(const framework::App& app) { app.emplace<ConnectionState>(); }

std::string live_error_text(const ConnectionError& e) {
  switch (e.kind) {
    case EK::DeviceNotFound: return "The keyboard is no longer connected.";
    case EK::Unsupported: return "This device does not support Practiq. Flash keyboards in reset mode first.";
    case EK::Wireless: return "This keyboard has no live connection.";
    case EK::WirelessFirmware: return "The keyboard's firmware has no live connection.";
    case EK::PractiqUnavailable:
      return "The keyboard did not answer. Enable Practiq in Vexa, then flash the layout again.";
    case EK::PairingFailed: return "The keyboard rejected the pairing handshake.";
    case EK::AccessDenied:
    // These two kinds carry their own message, which is passed through unchanged; the others get
    // fixed sentences.
    case EK::Transport: return e.text;
  }
  // Reached only for a kind value outside the listed enumerators.
  return e.text;
}

void log_disconnection(std::string_view name, const DeviceId& id, const CloseReason& reason) {
  base::LogEntry entry;
  switch (reason.kind) {
    case RK::Requested:
      entry = base::new_log_entry(base::LogLevel::Info, "corvane::keyboard", fmt::format("Disconnected from {}", name));
      break;
    case RK::DeviceLost:
      entry = base::new_log_entry(base::LogLevel::Info, "corvane::keyboard", fmt::format("Lost the connection to {}", name));
      break;
    case RK::Failed:
      entry = base::new_log_entry(base::LogLevel::Error, "corvane::keyboard",
                                  fmt::format("The connection to {} failed", name));
      // A Failed reason without an error falls back to a default-constructed ConnectionError for
      // its sentence.
      entry.detail = live_error_text(reason.error.value_or(ConnectionError{}));
      break;
  }
  // Set after the switch, so every kind's entry names the device.
  entry.device = id;
  base::push_log_entry(std::move(entry));
}

void emit_connection_event(const framework::App& app, const ConnectionEvent& event) {
  tell_connection_event(app, SessionNews{event});
}

void close_connection(const framework::App& app, CloseReason reason, std::optional<DeviceId> pending_twin) {
  // The listeners hear of the close before any state changes.
  tell_connection_closing(app);
  auto& connection = app.state<ConnectionState>();
  std::optional<DeviceInfo> device;
  std::optional<LiveSession> ended;  // dropped after the lock is released
  bool changed = false;
  {
    auto state = connection.inner.lock();
    // Read before reset, which clears `current`.
    device = state->active_device();
    ended = std::exchange(state->session, std::nullopt);
    // The session has already been exchanged out, so reset cannot see it; the OR keeps a
    // session-only connection counted as changed.
    changed = state->reset() || ended.has_value();
    state->pending_twin = std::move(pending_twin);  // before anyone hears of the close
  }
  ended.reset();
  // Closing an idle connection logs and tells nothing, though pending_twin has still been stored.
  if (!changed) return;
  // The keyboard's session ends here, not in its owner thread: the listeners hear it as its end.
  if (device) log_disconnection(device_display_name(*device), device->id, reason);
  const ConnectionEvent closed = cvn::transport::event::Closed{std::move(reason)};
  // With no device, the news carries a null id and Usb as transport.
  tell_connection_event(app, SessionNews{closed, device ? &device->id : nullptr,
                                         device ? device->transport : Transport::Usb});
}

std::optional<LayoutIdentity> connection_snapshot(const framework::App& app) {
  auto status = app.state<ConnectionState>().snapshot();
  // A connection without its handshake yet (e.g. still Connecting) gives nothing.
  if (!status.handshake || !status.device) return std::nullopt;
  return LayoutIdentity{status.handshake->layout_id, status.handshake->revision_id, status.device->pid,
                        status.device->model};
}

CommandRows connection_commands() {
  CommandRows rows;
  rows.push_back(command<ConnectionStatus>(
      "connect_device", Pool::Blocking,
      [](std::string id, const framework::App& app) { return connect_to_device(app, id); }, Arg<std::string>{"id"},
      AppRef{}));
  rows.push_back(command<ConnectionStatus>(
      "disconnect_device", Pool::Main,
      [](const framework::App& app) {
        close_connection(app, CloseReason{RK::Requested, std::nullopt});
        // Read under a second lock after the close, so it shows the reset status unless another
        // thread has changed it in between.
        return app.state<ConnectionState>().snapshot();
      },
      AppRef{}));
  rows.push_back(command<ConnectionStatus>(
      "get_connection", Pool::Main, [](ConnectionState& state) { return state.snapshot(); },
      State<ConnectionState>{"state"}));
  return rows;
}

EventRows connection_events() {
  return {event<ConnectionEvent>("connection-event"), event<DeviceEvent>("device-event"), event<PinKey>("pinned")};
}

void stop_live_session(ConnectionState& connection, base::Clock& clock) {
  std::optional<LiveSession> session;
  {
    auto state = connection.inner.lock();
    session = std::exchange(state->session, std::nullopt);
    // Resets without logging or telling the listeners, unlike close_connection.
    state->reset();
  }
  if (!session) return;

  // Closing the request channel is the worker's signal to stop.
  session->requests().reset();
  // A worker that hangs on the device is left to end with the process.
  (void)session->worker().join_for(clock, kSessionWorkerStop);
}

void exit_connection(const framework::App& app, base::Clock& clock) {
  stop_live_session(app.state<ConnectionState>(), clock);
}

}  // namespace corvane

using base::json::Json;
using EK = cvn::transport::ConnectionError::Kind;
using RK = cvn::transport::CloseReason::Kind;

Json base::json::Codec<cvn::transport::ConnectionError>::write(const cvn::transport::ConnectionError& e) {
  switch (e.kind) {
    case EK::DeviceNotFound: return "DeviceNotFound";
    case EK::Unsupported: return "Unsupported";
    case EK::Wireless: return "Wireless";
    case EK::WirelessFirmware: return "WirelessFirmware";
    case EK::PractiqUnavailable: return "PractiqUnavailable";
    case EK::PairingFailed: return "PairingFailed";
    // Kinds with text become a one-key object; the others become a bare string.
    case EK::AccessDenied: return Json{{"AccessDenied", e.text}};
    case EK::Transport: return Json{{"Transport", e.text}};
  }
  // Reached only for a kind value outside the enumerators.
  return nullptr;
}

Json base::json::Codec<cvn::transport::CloseReason>::write(const cvn::transport::CloseReason& r) {
  switch (r.kind) {
    case RK::Requested: return "Requested";
    case RK::DeviceLost: return "DeviceLost";
    // A Failed without an error encodes a default ConnectionError.
    case RK::Failed: return Json{{"Failed", to_json(r.error.value_or(cvn::transport::ConnectionError{}))}};
  }
  return nullptr;
}

namespace {

// Each byte becomes a JSON number, so bytes {1, 255} encode as [1, 255], not as a string.
Json bytes(std::span<const uint8_t> b) {
  Json out = Json::array();
  for (uint8_t v : b) out.push_back(v);
  return out;
}

Json battery_json(const cvn::transport::Battery& b) { return base::json::to_json(b); }

}  // namespace

Json base::json::Codec<cvn::transport::ConnectionEvent>::write(const cvn::transport::ConnectionEvent& event) {
  namespace ev = cvn::transport::event;
  return std::visit(
      [](const auto& e) -> Json {
        using E = std::decay_t<decltype(e)>;
        // Each variant becomes a one-key object named after it, or a bare string when it has no
        // payload.
        if constexpr (std::is_same_v<E, ev::Opened>) return Json{{"Opened", to_json(e.device)}};
        else if constexpr (std::is_same_v<E, ev::Moved>) return Json{{"Moved", to_json(e.device)}};
        else if constexpr (std::is_same_v<E, cvn::transport::Handshake>) return Json{{"Handshake", to_json(e)}};
        else if constexpr (std::is_same_v<E, ev::ProtocolVersion>) return Json{{"ProtocolVersion", e.version}};
        else if constexpr (std::is_same_v<E, ev::LayerChanged>) return Json{{"LayerChanged", e.layer}};
        else if constexpr (std::is_same_v<E, ev::Key>) {
          Json key = Json::object();
          key["index"] = e.index;
          key["pressed"] = e.pressed;
          return Json{{"Key", key}};
        } else if constexpr (std::is_same_v<E, ev::SmartLayerToggle>) return "SmartLayerToggle";
        else if constexpr (std::is_same_v<E, ev::SmartLayerTrigger>) return "SmartLayerTrigger";
        else if constexpr (std::is_same_v<E, ev::PairingFailed>) return "PairingFailed";
        else if constexpr (std::is_same_v<E, ev::Telemetry>) {
          Json t = Json::object();
          t["battery"] = battery_json(e.battery);
          // An unknown trrs becomes null rather than being left out, matching "boolean | null".
          t["trrs"] = e.trrs ? Json(*e.trrs) : Json(nullptr);
          return Json{{"Telemetry", t}};
        } else if constexpr (std::is_same_v<E, ev::RadioInfo>) {
          Json r = Json::object();
          // An absent side is written as null, not omitted, as the declared type expects.
          if (e.left) {
            Json l = Json::object();
            l["version"] = e.left->version;
            l["hash"] = bytes(e.left->hash);
            l["confirmed"] = e.left->confirmed;
            r["left"] = l;
          } else {
            r["left"] = nullptr;
          }
          if (e.right) {
            Json rt = Json::object();
            rt["tag"] = bytes(e.right->tag);
            rt["confirmed"] = e.right->confirmed;
            r["right"] = rt;
          } else {
            r["right"] = nullptr;
          }
          return Json{{"RadioInfo", r}};
        } else if constexpr (std::is_same_v<E, ev::FreezeRecord>) {
          Json f = Json::object();
          f["unread"] = e.unread;
          f["freezes"] = e.freezes;
          return Json{{"FreezeRecord", f}};
        } else {
          Json c = Json::object();
          c["reason"] = to_json(e.reason);
          return Json{{"Closed", c}};
        }
      },
      event);
}

std::string framework::TsName<cvn::transport::ConnectionEvent>::ts(TsTypes& types) {
  // Each ref returns the referenced type's name, which is spliced into the union text below.
  std::string info = types.ref<corvane::DeviceInfo>();
  std::string handshake = types.ref<cvn::transport::Handshake>();
  std::string battery = types.ref<corvane::Battery>();
  std::string reason = types.ref<cvn::transport::CloseReason>();
  types.declare("ConnectionEvent",
                "export type ConnectionEvent =\n"
                "  | { Opened: " + info + " }\n"
                "  | { Moved: " + info + " }\n"
                "  | { Handshake: " + handshake + " }\n"
                "  | { ProtocolVersion: number }\n"
                "  | { LayerChanged: number }\n"
                "  | { Key: { index: number; pressed: boolean } }\n"
                "  | \"SmartLayerToggle\"\n"
                "  | \"SmartLayerTrigger\"\n"
                "  | \"PairingFailed\"\n"
                "  | { Telemetry: { battery: " + battery + "; trrs: boolean | null } }\n"
                "  | { RadioInfo: { left: { version: string; hash: number[]; confirmed: boolean } | null; "
                "right: { tag: number[]; confirmed: boolean } | null } }\n"
                "  | { FreezeRecord: { unread: boolean; freezes: number } }\n"
                "  | { Closed: { reason: " + reason + " } };\n");
  return "ConnectionEvent";
}
