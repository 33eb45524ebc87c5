/*
 * Quit-time shutdown in a fixed order: a running cable update is asked to stop and waited for,
 * smart layers are released, and then the live session is taken out of the connection state and
 * its worker told to end. Every wait runs on the given clock, so its deadlines follow whichever
 * clock the caller passes.
 */
#include "app/exit.h"

#include <optional>

#include "app/smart_layers.h"
#include "base/format.h"
#include "base/log.h"

namespace corvane {

void stop_cable_update(CableUpdate* cable, base::Clock& clock) {
  if (!cable) return;
  auto& shared = *cable->shared;
  bool still_running;
  {
    std::unique_lock lock(shared.mutex);
    // An empty slot means no update began or it already ended, so there is nothing to wait for.
    if (!shared.stop) return;
    shared.stop->store(true);
    auto deadline = clock.now() + kCableUpdateStop;
    // The predicate is checked again after each wake; false means 15 s passed and the update's
    // end() never emptied the slot.
    still_running = !clock.wait_until(lock, shared.changed, deadline, [&] { return shared.stop == nullptr; });
  }
  if (still_running)
    base::warn("corvane_lib::flash", "the cable update did not stop within {} of quitting", base::debug(kCableUpdateStop));
}

void stop_live_session(ConnectionState& connection, base::Clock& clock) {
  std::optional<LiveSession> session;
  {
    auto state = connection.inner->lock();
    // The session is moved out under the lock but joined after it is released, so the state is not
    // held for up to 500 ms.
    session = std::exchange(state->session, std::nullopt);
    state->reset();
  }
  if (!session) return;

  // Closing the request channel is the worker's signal to stop.
  session->requests().reset();
  // A worker that hangs on the device is left to end with the process.
  (void)session->worker().join_for(clock, kSessionWorkerStop);
}

void handle_exit(const framework::App& app, base::Clock& clock) {
  stop_cable_update(app.try_state<CableUpdate>(), clock);
  release_smart_layer(app);
  stop_live_session(app.state<ConnectionState>(), clock);
}

void on_run_event(framework::App& app, const framework::RunEvent& event) {
  if (event.kind != framework::RunEvent::Kind::Exit) return;
  handle_exit(app, base::real_clock());
}

}  // namespace corvane
