/*
 * Keeps one live keyboard session in ConnectionState's locked fields, with a generation number
 * that separates the current session's events from those of a session already replaced or ended.
 * own_session puts a session in the slot and starts an owner worker that feeds each of its events
 * to on_session_event; a Closed of the current generation empties the slot and resets.
 * stop_live_session, the exit step, takes the session out under the lock, then closes its request
 * channel and waits a bounded time for its worker with no lock held.
 */
#include "app/connection.h"

namespace corvane {

bool ConnectionFields::reset() {
  // Read before the fields are cleared, since afterwards both are always empty.
  bool was_connected = device.has_value() || session.has_value();
  session.reset();
  device.reset();
  layout_id.reset();
  revision_id.reset();
  // Any generation captured before this point no longer matches, so events of that session and
  // own_session's failure path leave the state alone.
  ++generation;
  status = ConnectionPhase::Idle;
  return was_connected;
}

void setup_connection(const framework::App& app) { app.emplace<ConnectionState>(); }

void connect_on_startup(const framework::App&) {}

std::expected<uint64_t, std::string> own_session(const framework::App& app, LiveSession session,
                                                 base::Receiver<cvn::transport::ConnectionEvent> events) {
  auto& connection = app.state<ConnectionState>();
  uint64_t generation = 0;
  std::optional<LiveSession> replaced;
  {
    auto state = connection.inner.lock();
    // The previous session moves into `replaced` and is destroyed when the function returns, after
    // this lock is released.
    replaced = std::exchange(state->session, std::move(session));
    // Captured under the same lock as the install: with generation 3 here, a reset before the
    // owner's first event makes it 4 and that event changes nothing.
    generation = state->generation;
  }
  // The worker holds its own copy of `app` and the generation; its loop ends when recv yields
  // nothing.
  auto owner = base::Worker::spawn("cvn-session-owner", [app, generation, events = std::move(events)](base::StopToken) mutable {
    // The stream ends when the session's thread does.
    while (auto event = events.recv()) on_session_event(app, generation, *event);
  });
  if (!owner) {
    std::optional<LiveSession> orphan;
    {
      auto state = connection.inner.lock();
      // The session is taken back only if no reset came in between; otherwise the slot already
      // belongs to a later connection or is empty.
      if (state->generation == generation) orphan = std::exchange(state->session, std::nullopt);
    }
    return std::unexpected(owner.error().text());
  }
  *connection.owner.lock() = std::move(*owner);
  return generation;
}

void on_session_event(const framework::App& app, uint64_t generation, const cvn::transport::ConnectionEvent& event) {
  auto& connection = app.state<ConnectionState>();
  std::optional<LiveSession> ended;  // dropped after the lock is released
  {
    auto state = connection.inner.lock();
    // A stale generation returns before any change.
    if (state->generation != generation) return;
    if (std::holds_alternative<cvn::transport::event::Closed>(event)) {
      // Exchanged out before reset so the session is destroyed outside the lock, not inside it.
      ended = std::exchange(state->session, std::nullopt);
      state->reset();
    }
  }
}

CommandRows connection_commands() {
  CommandRows rows;
  rows.push_back(command<base::json::Json>(
      "connect_device", Pool::Blocking, [](std::string, const framework::App&) { return unavailable("connect_device"); },
      Arg<std::string>{"id"}, AppRef{}));
  rows.push_back(command<base::json::Json>(
      "disconnect_device", Pool::Main, [](const framework::App&) { return unavailable("disconnect_device"); }, AppRef{}));
  rows.push_back(command<base::json::Json>(
      "get_connection", Pool::Main, [](ConnectionState&) { return unavailable("get_connection"); },
      State<ConnectionState>{"state"}));
  return rows;
}

void stop_live_session(ConnectionState& connection, base::Clock& clock) {
  std::optional<LiveSession> session;
  {
    auto state = connection.inner.lock();
    session = std::exchange(state->session, std::nullopt);
    // The reset also advances the generation, so events the old owner still drains are ignored.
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
