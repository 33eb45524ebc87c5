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
  base::Mutex<ConnectionFields> inner;
};

inline constexpr std::chrono::milliseconds kSessionWorkerStop{500};

// Setup step: registers `ConnectionState`.
void setup_connection(const framework::App& app);

// Setup's last step: the pinned keyboard first, the devices already in the device map go through
// the connection policy.
void connect_on_startup(const framework::App& app);

// connect_device (waits on the keyboard), disconnect_device, get_connection.
CommandRows connection_commands();

// Takes the session out of the state, closes its request channel and waits up to 500 ms for the
// worker to end (joined when it does, detached when it does not).
void stop_live_session(ConnectionState& connection, base::Clock& clock);

// Exit step: stops the live session.
void exit_connection(const framework::App& app, base::Clock& clock);

}  // namespace corvane
