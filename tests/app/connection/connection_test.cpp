// The live session's owner: the one thread that drains a session's events into the connection state.

#include <gtest/gtest.h>

#include "app/connection/connection.h"
#include "app/shell/setup.h"
#include "sim/session_rig.h"
#include "test_app.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

struct OwnedSession {
  OwnedSession() {
    EXPECT_TRUE(setup(app));
    {
      auto state = connection().inner.lock();
      state->session = rig.take_session();
      state->current.device = state->session->device();
      generation = ++state->session_generation;
    }
    SessionTask task{.name = "Wireless Pellion", .id = "ble:0", .transport = Transport::Ble, .generation = generation};
    auto owned = own_session(app, task, rig.take_events());
    EXPECT_TRUE(owned) << owned.error();
  }
  ConnectionState& connection() { return app.state<ConnectionState>(); }
  // The owner ends once the session's event stream has ended (a bounded wait, not a measurement).
  bool owner_ends() { return connection().owner.lock()->end().wait(5s); }

  testing::TestApp t;
  framework::App app = t.app();
  sim::SessionRig rig{sim::wireless_pellion(), KeyboardModel::WirelessPellion, {}, sim::SessionRig::Link::Bluetooth};
  uint64_t generation = 0;
};

TEST(SessionOwner, ClosedEmptiesTheSlotOfItsOwnSession) {
  OwnedSession s;
  EXPECT_TRUE(s.connection().inner.lock()->session.has_value());
  s.rig.drop_link();  // the keyboard goes away: the session closes with DeviceLost
  ASSERT_TRUE(s.owner_ends());
  auto state = s.connection().inner.lock();
  EXPECT_FALSE(state->session.has_value());
  EXPECT_EQ(state->session_generation, s.generation);
  EXPECT_EQ(state->current.status, ConnectionPhase::Disconnected);
  EXPECT_EQ(state->current.error, (ConnectionError{ConnectionError::Kind::DeviceNotFound, {}}));
}

TEST(SessionOwner, EventsOfAnOlderSessionChangeNothing) {
  OwnedSession s;
  std::optional<LiveSession> old;
  {
    // The connection moved on (a disconnect, another keyboard) while the old session still runs.
    auto state = s.connection().inner.lock();
    old = std::exchange(state->session, std::nullopt);
    state->reset();
    state->current.handshake = Handshake{"next", "r", std::nullopt};
  }
  s.rig.drop_link();
  ASSERT_TRUE(s.owner_ends());
  auto state = s.connection().inner.lock();
  EXPECT_EQ(state->session_generation, s.generation + 1);
  EXPECT_EQ(state->current.handshake->layout_id, "next");
}

}  // namespace
}  // namespace corvane
