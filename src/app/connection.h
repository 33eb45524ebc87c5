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

// The open keyboard session as the live connection keeps it: the worker's request sender (dropping
// it is the worker's stop signal), the device it was opened for and the worker thread.
class LiveSession {
 public:
  LiveSession(base::Sender<SessionRequest> requests, DeviceInfo device, base::Thread worker,
              std::shared_ptr<const std::atomic<bool>> worker_done)
      : requests_(std::move(requests)),
        device_(std::move(device)),
        worker_(std::move(worker)),
        worker_done_(std::move(worker_done)) {}
  LiveSession(LiveSession&&) noexcept = default;
  LiveSession& operator=(LiveSession&&) noexcept = default;

  base::Sender<SessionRequest>& requests() { return requests_; }
  const DeviceInfo& device() const { return device_; }
  // Whether the worker thread has finished (it sets the flag as its last act).
  bool worker_finished() const { return worker_done_ && worker_done_->load(); }
  base::Thread& worker() { return worker_; }

 private:
  base::Sender<SessionRequest> requests_;
  DeviceInfo device_;
  base::Thread worker_;
  std::shared_ptr<const std::atomic<bool>> worker_done_;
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
