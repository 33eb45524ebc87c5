// Opening the live session (connectors, attempts with their retry schedule) and following it (the
// session's owner thread, moving a Wireless Pellion between its cable and Bluetooth).
#include <array>

#include <fmt/format.h>

#include "app/connection/connection.h"
#include "app/connection/listeners.h"
#include "app/common/settings.h"
#include "base/activity_log.h"
#include "base/log.h"
#include "cvn/transport/ble_live.h"
#include "framework/runtime.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using EK = ConnectionError::Kind;
using RK = CloseReason::Kind;
namespace ev = cvn::transport::event;

// After a refused open: four retries, 1.5 s in all.
constexpr std::array<std::chrono::milliseconds, 4> kRetryDelays = {100ms, 200ms, 400ms, 800ms};

// Ends log lines, as in "Connecting to Pellion on USB".
std::string_view transport_word(Transport t) { return t == Transport::Ble ? "over Bluetooth" : "on USB"; }

// Adds an activity entry under the keyboard target, tied to the device, with an optional detail
// such as the error text.
void push(base::LogLevel level, std::string message, std::optional<DeviceId> device,
          std::optional<std::string> detail = std::nullopt) {
  auto entry = base::new_log_entry(level, "corvane::keyboard", std::move(message));
  entry.device = std::move(device);
  entry.detail = std::move(detail);
  base::push_log_entry(std::move(entry));
}

// A status carrying only the error, with no device and no phase.
ConnectionStatus not_found() { return ConnectionStatus{.error = ConnectionError{EK::DeviceNotFound, {}}}; }

// Ends a failed attempt and returns the status to report. A failed move whose attempt is still
// current, while a session exists, ends only the attempt and logs a warning; the connection being
// moved stays. Otherwise, while the attempt is current, the session is dropped, the device is
// marked failed so arrivals skip it, and a Failed close is sent. A superseded attempt changes
// nothing.
ConnectionStatus fail_attempt(const framework::App& app, uint64_t attempt, const DeviceInfo& device,
                              const ConnectionError& error, bool moving) {
  auto& connection = app.state<ConnectionState>();
  const std::string name = device_display_name(device);
  if (moving) {
    bool alive = false;
    {
      auto state = connection.inner.lock();
      if (state->attempt == attempt && state->session) {
        state->attempt_active = false;
        alive = true;
      }
    }
    if (alive) {
      push(base::LogLevel::Warn, fmt::format("Couldn't move the connection to {}", name), device.id,
           live_error_text(error));
      return connection.snapshot();
    }
  }
  ConnectionStatus result;
  std::optional<LiveSession> dropped;
  {
    auto state = connection.inner.lock();
    if (state->attempt != attempt) return state->current;
    // The new generation makes the dropped session's owner thread and key callback ignore anything
    // it still sends.
    ++state->session_generation;
    state->attempt_active = false;
    state->moved_from.reset();
    state->failed.insert(device.id);
    dropped = std::exchange(state->session, std::nullopt);
    state->current = ConnectionStatus{.error = error, .device = device};
    result = state->current;
  }
  // Destroyed after the lock is released, so the session's shutdown never runs under the state
  // lock.
  dropped.reset();
  push(base::LogLevel::Error, fmt::format("Couldn't connect to {}", name), device.id, live_error_text(error));
  emit_connection_event(app, ev::Closed{CloseReason{RK::Failed, error}});
  return result;
}

// An injected connector_for takes precedence. Otherwise a cable gets usb_connector, and a
// Bluetooth device gets a connector bound to the board the watch registered; with no registry or
// no board the result is nullptr.
Connector connector_of(const framework::App& app, const DeviceInfo& device) {
  auto& connection = app.state<ConnectionState>();
  if (connection.connector_for) return connection.connector_for(device, *connection.clock);
  if (device.transport == Transport::Usb) return usb_connector(device, *connection.clock);
  // The board to connect to is the one the Bluetooth watch registered for this device.
  auto* registry = app.try_state<BoardRegistry>();
  if (!registry || !registry->boards) return nullptr;
  auto board = cvn::transport::lookup_ble_board(*registry->boards, device.id);
  if (!board) return nullptr;
  return ble_connector(device, std::move(*board), *connection.clock);
}

}  // namespace

// Returns a callable that reopens the device from scratch on each call, which is what the retry
// loop relies on. A non-keyboard or a device without a model is Unsupported.
Connector usb_connector(DeviceInfo device, base::Clock& clock) {
  return [device = std::move(device), &clock]() -> std::expected<LiveSession, ConnectionError> {
    if (!device.kind.is_keyboard() || !device.model) return std::unexpected(ConnectionError{EK::Unsupported, {}});
    const auto& profile = cvn::transport::profile_for_model(device.model);
    // The exact keyboard: two of one model differ only by their port.
    std::unique_lock lock(hid_open_lock());
    auto hid = dorn::core::open_hid(device.vid, device.pid, device.port);
    lock.unlock();
    if (!hid) return std::unexpected(cvn::transport::connection_error(hid.error()));
    auto session = cvn::transport::start_session(device, profile, std::move(*hid), clock);
    if (!session) return std::unexpected(ConnectionError{EK::Transport, session.error().text});
    return std::move(*session);
  };
}

// Only a Wireless Pellion seen over Bluetooth can be opened. Anything else is Wireless, and a
// record that isn't a keyboard is Unsupported.
Connector ble_connector(DeviceInfo device, std::string board_key, base::Clock& clock) {
  return [device = std::move(device), board_key = std::move(board_key),
          &clock]() -> std::expected<LiveSession, ConnectionError> {
    if (device.transport != Transport::Ble || device.model != dorn::core::KeyboardModel::WirelessPellion)
      return std::unexpected(ConnectionError{EK::Wireless, {}});
    if (!device.kind.is_keyboard()) return std::unexpected(ConnectionError{EK::Unsupported, {}});
    // The link runs on real time, as a cable's HID worker does; the session's waits on `clock`.
    auto hid = cvn::transport::open_ble_live(board_key);
    if (!hid) return std::unexpected(std::move(hid.error()));
    auto session = cvn::transport::start_session(device, cvn::transport::pellion_profile(), std::move(*hid), clock);
    if (!session) return std::unexpected(ConnectionError{EK::Transport, session.error().text});
    return std::move(*session);
  };
}

// Starts a new attempt, making any running one stale, and runs it on the calling thread.
ConnectionStatus connect_to_device(const framework::App& app, const DeviceId& id) {
  // An unknown id changes nothing: a running attempt stays current.
  if (!app.state<DeviceMap>().get(id)) return not_found();
  uint64_t attempt = app.state<ConnectionState>().inner.lock()->begin_attempt();
  return connection_attempt(app, id, attempt, false);
}

// The result is dropped here; the state and the events carry it.
void spawn_connect(const framework::App& app, DeviceId id) {
  framework::spawn_blocking([app, id = std::move(id)] { (void)connect_to_device(app, id); });
}

// The attempt number comes from the caller, which has already claimed it. Moving mode keeps the
// live session until the new one is installed.
void spawn_moving_attempt(const framework::App& app, uint64_t attempt, DeviceId id) {
  framework::spawn_blocking([app, attempt, id = std::move(id)] { (void)connection_attempt(app, id, attempt, true); });
}

// Opens the device and installs its session, retrying refused opens. Every change to the state
// first checks that state->attempt still equals attempt. Once a newer attempt exists, this one
// only reports the current status and discards what it opened.
ConnectionStatus connection_attempt(const framework::App& app, const DeviceId& id, uint64_t attempt, bool moving) {
  auto& connection = app.state<ConnectionState>();
  auto& devices = app.state<DeviceMap>();
  auto found = devices.get(id);
  // Without its device the attempt ends, but the status shown is left as it was.
  if (!found) {
    {
      auto state = connection.inner.lock();
      if (state->attempt == attempt) state->attempt_active = false;
    }
    return not_found();
  }
  DeviceInfo record = std::move(*found);
  // The cable is preferred over Bluetooth for the same keyboard.
  if (record.transport == Transport::Ble && !moving)
    if (auto twin = devices.twin_of(record)) record = std::move(*twin);
  const std::string name = device_display_name(record);
  push(base::LogLevel::Info, fmt::format("Connecting to {} {}", name, transport_word(record.transport)), record.id);

  if (record.transport == Transport::Ble && record.model != dorn::core::KeyboardModel::WirelessPellion)
    return fail_attempt(app, attempt, record, ConnectionError{EK::Wireless, {}}, moving);
  Connector connector = connector_of(app, record);
  // A Bluetooth keyboard the watch registered no board for.
  if (!connector) return fail_attempt(app, attempt, record, ConnectionError{EK::DeviceNotFound, {}}, moving);

  // opens counts refused opens; delay is the wait before the next try, zero before the first.
  size_t opens = 0;
  std::chrono::milliseconds delay{0};
  for (;;) {
    if (delay.count() > 0) connection.clock->sleep_for(delay);
    auto opened = connector();
    if (opened) {
      auto events = opened->take_events();
      auto direct_keys = opened->direct_keys();
      std::optional<LiveSession> replaced;
      SessionTask task{.name = name, .id = record.id, .transport = record.transport};
      ConnectionStatus result;
      {
        auto state = connection.inner.lock();
        // A newer attempt began while this one was opening, so the fresh session is discarded.
        if (state->attempt != attempt) {
          result = state->current;
          replaced = std::move(*opened);  // a stale attempt's session stops
        } else {
          ++state->session_generation;
          state->attempt_active = false;
          state->moved_from.reset();
          state->failed.erase(record.id);
          // A move swaps only the device and keeps the phase, handshake and layer, so a Ready
          // connection stays Ready across transports. A move while disconnected becomes an
          // ordinary open.
          task.moved = moving && state->current.status != ConnectionPhase::Disconnected;
          if (task.moved) state->current.device = record;
          else state->current = ConnectionStatus{.device = record, .status = ConnectionPhase::Connecting};
          replaced = std::exchange(state->session, std::move(*opened));
          task.generation = state->session_generation;
          result = state->current;
          // Marks that the session was moved into the state; installed is read from this after the
          // lock.
          opened = std::unexpected(ConnectionError{});  // installed
        }
      }
      const bool installed = !opened.has_value();
      // Destroys whichever session lost: the stale fresh one, or the one the new session replaced.
      replaced.reset();
      if (!installed) return result;
      if (task.moved) emit_connection_event(app, ev::Moved{record});
      else emit_connection_event(app, ev::Opened{record});
      // Without an owner thread nobody reads the session's events, so the connection closes as
      // failed.
      if (auto owned = own_session(app, task, std::move(events), std::move(direct_keys)); !owned)
        close_connection(app, CloseReason{RK::Failed, ConnectionError{EK::Transport, owned.error()}});
      return result;
    }
    const ConnectionError error = opened.error();
    // Only AccessDenied is retried. Refusals with opens at 0 to 3 wait 100, 200, 400 and 800 ms
    // before the next try; the refusal seen with opens at 4 fails the attempt.
    if (error.kind != EK::AccessDenied || opens >= kRetryDelays.size())
      return fail_attempt(app, attempt, record, error, moving);

    // The device went away between two tries.
    if (!devices.get(record.id)) {
      bool changed = false;
      std::optional<LiveSession> dropped;
      {
        auto state = connection.inner.lock();
        if (state->attempt == attempt) {
          if (moving && state->session) {
            state->attempt_active = false;  // the connection being moved lives on
          } else {
            dropped = std::exchange(state->session, std::nullopt);
            // Closed is sent only when a session was dropped or reset() reports a change.
            changed = state->reset() || dropped.has_value();
          }
        }
      }
      dropped.reset();
      if (changed) emit_connection_event(app, ev::Closed{CloseReason{RK::DeviceLost, std::nullopt}});
      return connection.snapshot();
    }
    // The warning is logged once, on the first refusal.
    if (opens == 0)
      push(base::LogLevel::Warn, fmt::format("The system refused access to {}. Trying again.", name), record.id,
           live_error_text(error));
    {
      std::optional<LiveSession> dropped;
      bool current = false;
      {
        auto state = connection.inner.lock();
        current = state->attempt == attempt;
        // A plain retry shows Connecting for this device and drops any leftover session under a
        // new generation. A moving retry leaves the live connection and its status untouched.
        if (current && !moving) {
          ++state->session_generation;
          dropped = std::exchange(state->session, std::nullopt);
          state->current = ConnectionStatus{.device = record, .status = ConnectionPhase::Connecting};
        }
      }
      dropped.reset();
      if (!current) return connection.snapshot();
      // Opened goes out once, on the first refusal, so listeners show connecting while the retries
      // run.
      if (!moving && opens == 0) emit_connection_event(app, ev::Opened{record});
    }
    // The delay is read before opens is incremented, so the first retry waits 100 ms.
    delay = kRetryDelays[opens++];
  }
}

// The session's owner thread.

namespace {

// A key press of the task's session, sent from the session's thread as on_session_event sends it.
void send_key(const framework::App& app, uint64_t generation, const ev::Key& key) {
  // Keys from a replaced or closed session carry an old generation and are dropped.
  if (app.state<ConnectionState>().inner.lock()->session_generation != generation) return;
  emit_connection_event(app, key);
}

}  // namespace

// Starts a worker that feeds the session's events to on_session_event until the stream ends or a
// call returns false. The worker is stored in ConnectionState::owner. Direct keys open for this
// generation before the loop, are acknowledged with handled() after each event, and close when the
// loop ends. A worker that fails to spawn is reported as an error text.
std::expected<void, std::string> own_session(const framework::App& app, SessionTask task,
                                             base::Receiver<ConnectionEvent> events,
                                             std::shared_ptr<cvn::transport::DirectKeys> direct_keys) {
  auto owner = base::Worker::spawn("app-sess-owner", [app, task, events = std::move(events),
                                                         direct_keys = std::move(direct_keys)](base::StopToken) mutable {
    if (task.moved)
      push(base::LogLevel::Info, fmt::format("Connection moved to {} {}", task.name, transport_word(task.transport)),
           task.id);
    if (direct_keys)
      direct_keys->open([app, generation = task.generation](const ev::Key& key) { send_key(app, generation, key); });
    // The stream ends when the session's thread does.
    while (auto event = events.recv()) {
      // False means the session closed or was superseded, so reading stops.
      if (!on_session_event(app, task, *event)) break;
      if (direct_keys) direct_keys->handled();
    }
    if (direct_keys) direct_keys->close();
  });
  if (!owner) return std::unexpected(owner.error().text());
  *app.state<ConnectionState>().owner.lock() = std::move(*owner);
  return {};
}

// Applies one event to the shared status, then logs it and passes it on. Returns false when the
// session is finished: it closed, or its generation is no longer current. A DeviceLost close of a
// cable whose Bluetooth twin can take over becomes a move, and the close itself is not applied.
bool on_session_event(const framework::App& app, const SessionTask& task, const ConnectionEvent& event) {
  auto* closed = std::get_if<ev::Closed>(&event);
  if (closed && closed->reason.kind == RK::DeviceLost && move_connection_off_usb(app, task.id, task.generation))
    return false;

  auto& connection = app.state<ConnectionState>();
  std::optional<LiveSession> ended;  // dropped after the lock is released
  {
    auto state = connection.inner.lock();
    // A superseded session's events change nothing.
    if (state->session_generation != task.generation) return false;
    auto& cur = state->current;
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, ev::Opened>) {
            // Opened resets the whole status to Connecting, clearing the handshake, layer and
            // error.
            cur = ConnectionStatus{.device = e.device, .status = ConnectionPhase::Connecting};
          } else if constexpr (std::is_same_v<E, ev::Moved>) {
            cur.device = e.device;
          } else if constexpr (std::is_same_v<E, Handshake>) {
            cur.status = ConnectionPhase::Ready;
            // The handshake marks Ready and clears earlier errors, such as a pairing failure.
            cur.handshake = e;
            cur.error.reset();
          } else if constexpr (std::is_same_v<E, ev::ProtocolVersion>) {
            // A protocol version that arrives before the handshake is dropped.
            if (cur.handshake) cur.handshake->protocol_version = e.version;
          } else if constexpr (std::is_same_v<E, ev::LayerChanged>) {
            cur.layer = e.layer;
          } else if constexpr (std::is_same_v<E, ev::PairingFailed>) {
            cur.error = ConnectionError{EK::PairingFailed, {}};
          } else if constexpr (std::is_same_v<E, ev::Telemetry>) {
            if (cur.device) cur.device->battery = e.battery;
            cur.trrs = e.trrs;
          } else if constexpr (std::is_same_v<E, ev::Closed>) {
            // A close keeps the device but clears everything bound to the session. A Requested
            // close leaves no error, a lost device reads DeviceNotFound, and a failure keeps its
            // own error.
            switch (e.reason.kind) {
              case RK::Requested: cur.error.reset(); break;
              case RK::DeviceLost: cur.error = ConnectionError{EK::DeviceNotFound, {}}; break;
              case RK::Failed: cur.error = e.reason.error; break;
            }
            cur.handshake.reset();
            cur.layer.reset();
            cur.status = ConnectionPhase::Disconnected;
            cur.trrs.reset();
            ended = std::exchange(state->session, std::nullopt);
            // A failed device is skipped by automatic arrivals until it disconnects or falls back
            // to paired.
            if (e.reason.kind == RK::Failed && cur.device) state->failed.insert(cur.device->id);
          }
        },
        event);
  }
  ended.reset();

  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Handshake>) {
          push(base::LogLevel::Info, fmt::format("Connected to {} {}", task.name, transport_word(task.transport)),
               task.id);
        } else if constexpr (std::is_same_v<E, ev::Telemetry>) {
          // The device map logs and re-emits the battery only when it changed.
          set_battery(app, task.id, e.battery);
        } else if constexpr (std::is_same_v<E, ev::Closed>) {
          log_disconnection(task.name, task.id, e.reason);
        }
      },
      event);

  tell_connection_event(app, SessionNews{event, &task.id, task.transport});
  // A close ends the owner loop.
  return closed == nullptr;
}

// Hands a cable session over to its Bluetooth twin and returns true. With generation set, only
// that session qualifies. A twin that is only paired can't take over: the connection closes as
// lost, passing the twin's id, and true still tells callers not to close again. Returns false
// under a hold, without a twin, or when the session isn't this cable.
bool move_connection_off_usb(const framework::App& app, const DeviceId& id, std::optional<uint64_t> generation) {
  if (devices_held(app)) return false;
  auto& connection = app.state<ConnectionState>();
  std::optional<DeviceInfo> device;
  {
    auto state = connection.inner.lock();
    if (state->session && (!generation || state->session_generation == *generation)) device = state->current.device;
  }
  if (!device || device->id != id || device->transport != Transport::Usb) return false;
  auto twin = app.state<DeviceMap>().twin_of(*device);
  if (!twin) return false;
  if (twin->presence == Presence::Paired) {
    close_connection(app, CloseReason{RK::DeviceLost, std::nullopt}, twin->id);
    return true;
  }
  uint64_t attempt = 0;
  std::optional<LiveSession> released;
  {
    auto state = connection.inner.lock();
    // Checked again under the lock, since the session may have changed while the twin was looked
    // up.
    if (!state->current.device || state->current.device->id != id || !state->session ||
        (generation && state->session_generation != *generation))
      return false;
    ++state->session_generation;
    // The cable session is dropped at once. The moving attempt therefore has no session to keep:
    // failing takes fail_attempt's full path, and success counts as a move because the status
    // isn't Disconnected.
    released = std::exchange(state->session, std::nullopt);
    state->pending_twin.reset();
    // apply_connection_policy ignores the cable's disconnect that follows, because its id is
    // recorded here.
    state->moved_from = id;
    state->attempt_active = true;
    // Claimed here directly, which makes any running attempt stale.
    attempt = ++state->attempt;
  }
  released.reset();
  spawn_moving_attempt(app, attempt, twin->id);
  return true;
}

}  // namespace corvane
