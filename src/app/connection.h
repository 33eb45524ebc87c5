#pragma once
// The live connection's shared state, as the shell sees it: the session slot that exit handling
// empties, and the handlers of the connection commands.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/command_result.h"
#include "app/device.h"
#include "base/clock.h"
#include "base/sync.h"
#include "base/worker.h"
#include "cvn/transport/session.h"
#include "framework/app.h"

namespace corvane {

// The keyboard session as the device layer runs it: the live connection keeps the open session in
// its slot, and dropping the session's request sender is the worker's stop signal.
using cvn::transport::LiveSession;
using cvn::transport::SessionRequest;

enum class ConnectionPhase { Idle, Connecting, Ready };

struct ConnectionFields {
  std::optional<LiveSession> session;
  ConnectionPhase status = ConnectionPhase::Idle;
  std::optional<DeviceInfo> device;
  std::optional<std::string> layout_id;
  std::optional<std::string> revision_id;
  uint64_t generation = 0;

  // Clears what belonged to the connection, advances the generation and goes back to idle. A
  // session still in the slot is dropped too. Returns whether anything was connected.
  bool reset();
};

struct ConnectionState {
  static constexpr std::string_view kTypePath = "corvane_lib::connection::ConnectionState";
  // The live session's owner thread; replaced with the next session, ends with its own.
  base::Mutex<base::Worker> owner;
  base::Mutex<ConnectionFields> inner;
};

inline constexpr std::chrono::milliseconds kSessionWorkerStop{500};

// Setup step: registers `ConnectionState`.
void setup_connection(const framework::App& app);

// Setup's last step: the pinned keyboard first, the devices already in the device map go through
// the connection policy.
void connect_on_startup(const framework::App& app);

// Makes a started session the live one and starts its one owner, the worker "cvn-session-owner": it
// drains the session's events in order and applies each to ConnectionState (and, with the live
// connection, tells the interface). Returns the connection's generation the session belongs to.
// A session already in the slot is dropped (it stops on its own).
[[nodiscard]] std::expected<uint64_t, std::string> own_session(const framework::App& app, LiveSession session,
                                                               base::Receiver<cvn::transport::ConnectionEvent> events);

// One event of the session of `generation`, on the owner thread. An event of a session that is no
// longer the live one changes nothing; `Closed` empties the slot and goes back to idle. No lock is
// held past the state change.
void on_session_event(const framework::App& app, uint64_t generation, const cvn::transport::ConnectionEvent& event);

// connect_device (waits on the keyboard), disconnect_device, get_connection.
CommandRows connection_commands();

// Takes the session out of the state, closes its request channel and waits up to 500 ms for the
// worker to end (joined when it does, detached when it does not).
void stop_live_session(ConnectionState& connection, base::Clock& clock);

// Exit step: stops the live session.
void exit_connection(const framework::App& app, base::Clock& clock);

}  // namespace corvane
