// The live session's owner: the one thread that drains a session's events into the connection state.

#include <gtest/gtest.h>

#include <fmt/format.h>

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
    auto [tx, rx] = base::channel<std::pair<std::string, std::string>>();
    app.emplace<EventTap>(std::move(tx));
    sent = std::move(rx);
    auto direct_keys = rig.session().direct_keys();
    {
      auto state = connection().inner.lock();
      state->session = rig.take_session();
      state->current.device = state->session->device();
      generation = ++state->session_generation;
    }
    SessionTask task{.name = "Wireless Pellion", .id = "ble:0", .transport = Transport::Ble, .generation = generation};
    auto owned = own_session(app, task, rig.take_events(), std::move(direct_keys));
    EXPECT_TRUE(owned) << owned.error();
  }
  ConnectionState& connection() { return app.state<ConnectionState>(); }
  // The owner ends once the session's event stream has ended (a bounded wait, not a measurement).
  bool owner_ends() { return connection().owner.lock()->end().wait(5s); }

  testing::TestApp t;
  framework::App app = t.app();
  sim::SessionRig rig{sim::wireless_pellion(), dorn::core::KeyboardModel::WirelessPellion, {}, sim::SessionRig::Link::Bluetooth};
  uint64_t generation = 0;
  base::Receiver<std::pair<std::string, std::string>> sent;  // every event the app sends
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

// Key presses skip the owner's thread when nothing waits before them, and still reach the interface
// in the order the keyboard sent them among the session's other events.
TEST(SessionOwner, KeyPressesKeepTheirPlaceAmongTheSessionsEvents) {
  OwnedSession s;
  std::vector<std::string> sent_by_keyboard;
  for (uint8_t round = 1; round <= 6; ++round) {
    s.rig.kb().layer(round);
    sent_by_keyboard.push_back(fmt::format(R"({{"LayerChanged":{}}})", round));
    for (int i = 0; i < round; ++i) {
      s.rig.kb().press(4, 4);
      s.rig.kb().release(4, 4);
      sent_by_keyboard.push_back(R"({"Key":{"index":23,"pressed":true}})");
      sent_by_keyboard.push_back(R"({"Key":{"index":23,"pressed":false}})");
    }
  }
  std::vector<std::string> seen;
  while (seen.size() < sent_by_keyboard.size()) {
    auto e = s.sent.recv_for(5s);
    ASSERT_TRUE(e) << "after " << seen.size() << " events";
    if (e->first != "connection-event") continue;
    if (e->second.starts_with(R"({"LayerChanged")") || e->second.starts_with(R"({"Key")")) seen.push_back(e->second);
  }
  EXPECT_EQ(seen, sent_by_keyboard);
  s.rig.drop_link();
  EXPECT_TRUE(s.owner_ends());
}

}  // namespace
}  // namespace corvane
