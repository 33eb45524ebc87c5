#pragma once
// The live connection's shared state, as the shell sees it: the session slot that exit handling
// empties, and the handlers of the connection commands.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/sync.h"
#include "base/thread.h"
#include "framework/app.h"
#include "app/boxed.h"
#include "app/command_result.h"
#include "app/device.h"

namespace corvane {

// One request to the keyboard session worker. The session code gives it its variants; the shell
// only carries the channel, whose closing is the worker's stop signal.
struct SessionRequest {};

// The open keyboard session as the live connection keeps it.
struct LiveSession {
  base::Sender<SessionRequest> requests;
  DeviceInfo device;
  base::Thread worker;
  // Set by the worker thread as its last act; tells whether the thread has finished.
  std::shared_ptr<const std::atomic<bool>> worker_done;
};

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
