#pragma once
// The live connection's shared state, as the shell sees it: the session slot that exit handling
// empties, and the handlers of the connection commands.

#include <cstdint>
#include <optional>
#include <string>

#include "app/boxed.h"
#include "app/command_result.h"
#include "app/device.h"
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
  Boxed<base::Mutex<ConnectionFields>> inner;
};

// Setup's last step: the pinned keyboard first, the devices already in the device map go through
// the connection policy.
void connect_on_startup(const framework::App& app);

// Command bodies.
CommandResult connect_to_device(const framework::App& app, std::string id);  // task
CommandResult disconnect_device(const framework::App& app);
CommandResult get_connection(ConnectionState& state);

}  // namespace corvane
