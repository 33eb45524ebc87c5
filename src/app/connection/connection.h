#pragma once
// The live connection: one keyboard session at a time, its status as the interface reads it, the
// attempts that open it, the thread that follows it, and the policy that connects on its own.
//
// Threads: an attempt runs on the thread that asks for it (the connect_device command on the
// blocking pool, the policy's spawn_connect on the blocking pool); the open and its retry delays
// wait there, on the state's clock. Each installed session gets one owner thread,
// "app-sess-owner", that drains its events in order. No lock is held while logging, emitting or
// waiting; ConnectionState, DeviceMap, the devices' hold and SettingsStore are taken one after
// another. What happens is told to the listeners (listeners.h).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/connection/device_map.h"
#include "app/common/command_result.h"
#include "app/common/events.h"
#include "app/common/settings.h"
#include "base/clock.h"
#include "base/sync.h"
#include "base/worker.h"
#include "cvn/transport/session.h"
#include "framework/app.h"

namespace corvane {

// The keyboard session as the device layer runs it: the live connection keeps the open session in
// its slot, and dropping the session's request sender is the worker's stop signal.
using cvn::transport::CloseReason;
using cvn::transport::ConnectionError;
using cvn::transport::ConnectionEvent;
using cvn::transport::Handshake;
using cvn::transport::LiveSession;
using cvn::transport::SessionRequest;

enum class ConnectionPhase { Disconnected, Connecting, Ready };

// What the interface reads through get_connection.
struct ConnectionStatus {
  std::optional<ConnectionError> error{};
  std::optional<DeviceInfo> device{};
  std::optional<Handshake> handshake{};
  std::optional<uint8_t> layer{};
  ConnectionPhase status = ConnectionPhase::Disconnected;
  std::optional<bool> trrs{};
  bool operator==(const ConnectionStatus&) const = default;
};

struct ConnectionFields {
  std::optional<LiveSession> session;
  ConnectionStatus current;
  std::optional<DeviceId> pending_twin;  // connect it once it is seen in range
  std::optional<DeviceId> moved_from;    // its removal must not close the connection
  uint64_t session_generation = 0;
  uint64_t attempt = 0;
  std::set<DeviceId> failed;    // automatic connection skips them
  std::set<DeviceId> deferred;  // arrived while a flash held the devices
  bool attempt_active = false;

  // Ends the connection: both numbers advance, the session is dropped (its worker stops on its
  // own), `current` goes back to its initial value. True when a session existed or the status was
  // not Disconnected.
  bool reset();
  std::optional<DeviceInfo> active_device() const;
  bool claim_attempt();
  uint64_t begin_attempt();
};

// Opens one session; called once per open on the attempt's thread.
using Connector = std::function<std::expected<LiveSession, ConnectionError>()>;

struct ConnectionState {
  static constexpr std::string_view kTypePath = "corvane_lib::connection::ConnectionState";
  // The live session's owner thread; replaced with the next session, ends with its own.
  base::Mutex<base::Worker> owner;
  base::Mutex<ConnectionFields> inner;
  // The retry delays and the sessions' own waits.
  base::Clock* clock = &base::real_clock();
  // Builds the connector of a chosen record; the USB or Bluetooth connector unless replaced (the
  // tests stand in for a system that refuses access).
  std::function<Connector(const DeviceInfo&, base::Clock&)> connector_for;

  ConnectionStatus snapshot() { return inner.lock()->current; }
  // Whether the status names this device (id byte for byte), whatever its phase: connected,
  // connecting, or the device of a failed attempt, whose error the status still shows.
  bool is_connected_to(const DeviceId& id) {
    auto fields = inner.lock();
    return fields->current.device && fields->current.device->id == id;
  }
};

inline constexpr std::chrono::milliseconds kSessionWorkerStop{500};

// Setup step: registers `ConnectionState`.
void setup_connection(const framework::App& app);

// The user's sentence for an error (the activity log's detail).
std::string live_error_text(const ConnectionError& error);
// The activity-log entry of a closed connection.
void log_disconnection(std::string_view name, const DeviceId& id, const CloseReason& reason);

// Tells the listeners and the page of an event that belongs to no keyboard's session
// (tell_connection_event). Takes no lock across a call out; never fails.
void emit_connection_event(const framework::App& app, const ConnectionEvent& event);

// Ends the live connection: the listeners hear that it closes, the state is reset, and when
// something was open the close is logged and Closed{reason} told as the end of the keyboard's
// session. `pending_twin`: the Bluetooth twin the connection then waits for, set with the reset.
void close_connection(const framework::App& app, CloseReason reason,
                      std::optional<DeviceId> pending_twin = std::nullopt);

// The connected keyboard's layout, once its handshake is known.
std::optional<LayoutIdentity> connection_snapshot(const framework::App& app);

// The connectors: USB opens the keyboard's HID interface at the record's port under the HID-open
// lock; Bluetooth opens a backend of its own, picks the board by its registry key (the object path)
// and opens the live link pair. Neither logs: the attempt does.
Connector usb_connector(DeviceInfo device, base::Clock& clock);
Connector ble_connector(DeviceInfo device, std::string board_key, base::Clock& clock);

// A plain attempt on the calling thread (it waits on the device): the status at its end.
ConnectionStatus connect_to_device(const framework::App& app, const DeviceId& id);
// The attempt of `attempt` (already begun); `moving` moves the live connection to the keyboard's
// other transport.
ConnectionStatus connection_attempt(const framework::App& app, const DeviceId& id, uint64_t attempt, bool moving);
// The same on the blocking pool; nobody waits for them.
void spawn_connect(const framework::App& app, DeviceId id);
void spawn_moving_attempt(const framework::App& app, uint64_t attempt, DeviceId id);

// What a session's owner thread knows of its session.
struct SessionTask {
  bool moved = false;  // Moved rather than Opened
  std::string name{};  // display name
  DeviceId id{};
  Transport transport = Transport::Usb;
  uint64_t generation = 0;
};

// Makes `task.generation`'s session followed by its owner thread "app-sess-owner", which drains
// the events in order through on_session_event until the stream ends, a Closed is handled, or the
// session is no longer the live one. Replaces the previous owner (which ends on its own).
// With `direct_keys`, the owner opens the session's short way for key presses while it runs: a key
// that nothing older waits before is sent by the session's thread, as the owner would send it.
[[nodiscard]] std::expected<void, std::string> own_session(
    const framework::App& app, SessionTask task, base::Receiver<ConnectionEvent> events,
    std::shared_ptr<cvn::transport::DirectKeys> direct_keys = nullptr);
// One event of the task's session: state update under the lock, side effects, emit. False when the
// task ends with it.
bool on_session_event(const framework::App& app, const SessionTask& task, const ConnectionEvent& event);

// A Wireless Pellion's cable went away: the connection moves to its Bluetooth side (or waits for it
// when it is out of range). True when it took over.
bool move_connection_off_usb(const framework::App& app, const DeviceId& id, std::optional<uint64_t> generation);

// connect_device (waits on the keyboard), disconnect_device, get_connection.
CommandRows connection_commands();
// "connection-event", "device-event", "pinned".
EventRows connection_events();

// Takes the session out of the state, closes its request channel and waits up to 500 ms for the
// worker to end (joined when it does, detached when it does not).
void stop_live_session(ConnectionState& connection, base::Clock& clock);

// Exit step: stops the live session.
void exit_connection(const framework::App& app, base::Clock& clock);

// The policy (connection_policy.cpp).

// The pinned key of a record: a bonded Bluetooth Wireless Pellion's bond, or a USB serial's layout
// part with the product id.
std::optional<PinKey> pin_key_of(const DeviceInfo& device);
bool matches_pin(const DeviceInfo& device, const PinKey& pin);
PinKey merge_pin_key(PinKey old, const PinKey& next);

// Whether a state that holds the devices (see DeviceHold) holds them now.
bool devices_held(const framework::App& app);

// Setup's last step: the devices already in the device map go through the policy.
void connect_on_startup(const framework::App& app);
void apply_connection_policy(const framework::App& app, const DeviceEvent& event,
                             const std::optional<DeviceInfo>& previous);
std::optional<DeviceId> on_devices_arrived(const framework::App& app, const std::vector<DeviceId>& ids);
// Hands the arrivals held during a flash to the policy; the flash code calls it when its hold ends.
void flush_deferred_arrivals(const framework::App& app);
void reconcile_pinned(const framework::App& app);

}  // namespace corvane

// The payloads as the interface receives them.

template <>
struct base::json::DescribeEnum<corvane::ConnectionPhase> {
  using P = corvane::ConnectionPhase;
  static constexpr std::string_view name = "ConnectionPhase";
  static constexpr std::array variants = {std::pair{P::Disconnected, std::string_view("Disconnected")},
                                          std::pair{P::Connecting, std::string_view("Connecting")},
                                          std::pair{P::Ready, std::string_view("Ready")}};
};

template <>
struct base::json::Describe<cvn::transport::Handshake> {
  using H = cvn::transport::Handshake;
  static constexpr std::string_view name = "Handshake";
  static constexpr auto fields = std::tuple{field("layout_id", &H::layout_id), field("revision_id", &H::revision_id),
                                            field("protocol_version", &H::protocol_version)};
};

// "DeviceNotFound", ..., {"AccessDenied": text} or {"Transport": text}.
template <>
struct base::json::Codec<cvn::transport::ConnectionError> {
  static Json write(const cvn::transport::ConnectionError& e);
};
template <>
struct framework::TsName<cvn::transport::ConnectionError> {
  static std::string ts(TsTypes& types) {
    types.declare("ConnectionError",
                  "export type ConnectionError = \"DeviceNotFound\" | \"Unsupported\" | \"Wireless\" | "
                  "\"WirelessFirmware\" | \"PractiqUnavailable\" | \"PairingFailed\" | { AccessDenied: string } | "
                  "{ Transport: string };\n");
    return "ConnectionError";
  }
};

// "Requested", "DeviceLost" or {"Failed": error}.
template <>
struct base::json::Codec<cvn::transport::CloseReason> {
  static Json write(const cvn::transport::CloseReason& r);
};
template <>
struct framework::TsName<cvn::transport::CloseReason> {
  static std::string ts(TsTypes& types) {
    std::string error = types.ref<cvn::transport::ConnectionError>();
    types.declare("CloseReason",
                  "export type CloseReason = \"Requested\" | \"DeviceLost\" | { Failed: " + error + " };\n");
    return "CloseReason";
  }
};

template <>
struct base::json::Describe<corvane::ConnectionStatus> {
  using S = corvane::ConnectionStatus;
  static constexpr std::string_view name = "ConnectionStatus";
  static constexpr auto fields =
      std::tuple{field("status", &S::status), field("device", &S::device), field("handshake", &S::handshake),
                 field("layer", &S::layer),   field("error", &S::error),   field("trrs", &S::trrs)};
};

// Externally tagged, compact, keys in the interface's order.
template <>
struct base::json::Codec<cvn::transport::ConnectionEvent> {
  static Json write(const cvn::transport::ConnectionEvent& e);
};
template <>
struct framework::TsName<cvn::transport::ConnectionEvent> {
  static std::string ts(TsTypes& types);
};

// {"Connected": record} or {"Disconnected": id}.
template <>
struct base::json::Codec<cvn::transport::DeviceEvent> {
  static Json write(const cvn::transport::DeviceEvent& e);
};
template <>
struct framework::TsName<cvn::transport::DeviceEvent> {
  static std::string ts(TsTypes& types) {
    std::string info = types.ref<corvane::DeviceInfo>();
    types.declare("DeviceEvent", "export type DeviceEvent = { Connected: " + info + " } | { Disconnected: string };\n");
    return "DeviceEvent";
  }
};
