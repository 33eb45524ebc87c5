// Opening an update session on the Emberlok bridge model and letting the halves go, through the
// real libusb on a virtual clock.
#include "dorn/update/wired_session.h"

#include <functional>

#include <gtest/gtest.h>

#include "cable_rig.h"
#include "dorn/wired/smp_over_cable.h"

namespace {

using namespace std::chrono_literals;
using cable_test::CableRig;
using cable_test::outcome;
using cable_test::Stamped;
using dorn::update::EmberlokHandle;
using dorn::update::Half;
using dorn::update::kLeftHeld;
using dorn::update::kRightHeld;
using dorn::update::WaitKind;
namespace ev = dorn::update::update_event;

TEST(OpenUpdateSession, Scenarios) {
  struct Case {
    const char* name;
    std::function<void(sim::EmberlokBridge&)> setup;
    std::string result;
    std::vector<Stamped> events;  // with the virtual milliseconds since the start
    size_t begins;                // BEGIN requests on the bus, stalled attempts included
    std::chrono::seconds open_timeout = 30s;
  };
  const sim::BeginOutcome fault3{0, sim::kSessionFault, 3};
  const Case cases[] = {
      {"opens at once", [](auto&) {}, "ok", {}, 1},
      {"pending for a while", [](auto& m) { m.begin_outcomes({{20}}); }, "ok", {}, 1},
      {"pending past the notice", [](auto& m) { m.begin_outcomes({{150}}); }, "ok",
       {{ev::Wait{WaitKind::RightHalf}, 1000}, {ev::WaitOver{}, 1500}}, 1},
      {"stays pending",
       [](auto& m) { m.begin_outcomes({{-1}}); },
       "The bootloader was still opening the session 15 s after BEGIN.",
       {{ev::Wait{WaitKind::RightHalf}, 1000}, {ev::Wait{WaitKind::RightHalfCable}, 4000}, {ev::WaitOver{}, 15000}},
       1},
      {"a session left open: END, then BEGIN again", [](auto& m) { m.leave_session_open(); }, "ok", {}, 7 + 1},
      {"fault 3 twice, then open",
       [&](auto& m) { m.begin_outcomes({fault3, fault3, {}}); },
       "ok",
       {{ev::Wait{WaitKind::RightHalf}, 0}, {ev::WaitOver{}, 500}},
       3},
      {"fault 3 until the open time-out",
       [&](auto& m) { m.begin_outcomes({fault3}); },
       "The bootloader could not open a session (error 0x0003)",
       {{ev::Wait{WaitKind::RightHalf}, 0}, {ev::Wait{WaitKind::RightHalfCable}, 3000}, {ev::WaitOver{}, 30000}},
       121},
      {"fault 6: no retry",
       [](auto& m) { m.begin_outcomes({{0, sim::kSessionFault, 6}}); },
       "The bootloader could not open a session (error 0x0006)", {}, 1},
      {"idle after BEGIN", [](auto& m) { m.begin_outcomes({{0, sim::kSessionIdle}}); },
       "The bootloader reports no session open after BEGIN.", {}, 1},
      {"unknown state", [](auto& m) { m.begin_outcomes({{0, 9}}); },
       "The bootloader returned an unknown session state (9).", {}, 1},
      {"STATUS lost on the bus once", [](auto& m) { m.fault(0x83, 10); }, "ok", {}, 1},
      {"STATUS refused", [](auto& m) { m.stall(0x83, -1); },
       "Could not read emberlok's status: the bootloader refused vendor request 0x83: it stalled", {}, 1},
      {"BEGIN refused and END refused",
       [](auto& m) {
         m.leave_session_open();
         m.stall(0x82, -1);
       },
       "Could not open a session on the bootloader: the bootloader refused vendor request 0x82: it stalled", {}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CableRig rig;
    c.setup(rig.model);
    EmberlokHandle handle = rig.open();
    const auto status = dorn::update::open_update_session(c.open_timeout, rig.reporter, handle);
    EXPECT_EQ(outcome(status), c.result);
    if (status) {
      EXPECT_TRUE(status->state.is(dorn::wired::SessionState::Kind::Active));
    }
    EXPECT_EQ(rig.events, c.events);
    EXPECT_FALSE(rig.reporter.notice_showing);
    EXPECT_EQ(rig.sent(0x80), c.begins);
  }
}

// A BEGIN the bridge refuses is logged once; END and the second BEGIN follow, the BEGIN unlogged.
TEST(OpenUpdateSession, RefusedBeginLog) {
  CableRig rig;
  rig.model.leave_session_open();
  EmberlokHandle handle = rig.open();
  ASSERT_EQ(outcome(dorn::update::open_update_session(30s, rig.reporter, handle)), "ok");
  const std::vector<std::string> want = {"BEGIN 0x03", "BEGIN refused; closing the session left open and asking again",
                                         "END"};
  std::vector<std::string> labels;  // without the bridge's own retry lines
  for (auto& line : cable_test::log_lines("dorn_wired::emberlok"))
    if (!line.starts_with("vendor request ")) labels.push_back(line);
  EXPECT_EQ(labels, want);
  std::vector<uint8_t> codes;
  for (const auto& r : rig.model.requests())
    if (codes.empty() || codes.back() != r.bRequest) codes.push_back(r.bRequest);
  EXPECT_EQ(codes, (std::vector<uint8_t>{0x80, 0x82, 0x80, 0x83}));
}

// A status that repeats unchanged is logged once per BEGIN; each change once more.
TEST(OpenUpdateSession, StatusChangesLogged) {
  CableRig rig;
  rig.model.begin_outcomes({{0, sim::kSessionFault, 2}, {30}});
  EmberlokHandle handle = rig.open();
  ASSERT_EQ(outcome(dorn::update::open_update_session(30s, rig.reporter, handle)), "ok");
  std::vector<std::string> states;
  for (const auto& line : cable_test::log_lines("dorn_update::wired"))
    if (line.starts_with("STATUS after ")) states.push_back(line.substr(line.find("state: ") + 7, 7));
  EXPECT_EQ(states, (std::vector<std::string>{"Fault, ", "Pending", "Active,"}));
}

// Letting a half go: the held flag is cleared once the request that restarted it went through.
TEST(RestartHalf, Scenarios) {
  struct Case {
    const char* name;
    Half half;
    uint8_t refused;  // a request the bridge stalls (0: none)
    std::string result;
    uint16_t held;
  };
  const Case cases[] = {
      {"right", Half::Right, 0, "ok", kLeftHeld},
      {"right, SELECT refused", Half::Right, 0x81,
       "Could not point the bridge away from the right half: the bootloader refused vendor request 0x81: it stalled",
       kLeftHeld},
      {"left", Half::Left, 0, "ok", kRightHeld},
      {"left, RELEASE_MD refused", Half::Left, 0x84,
       "Could not release the left half's MD pin: the bootloader refused vendor request 0x84: it stalled",
       kLeftHeld | kRightHeld},
      {"left, its reset refused", Half::Left, 0x85,
       "Could not restart the left half: the bootloader refused vendor request 0x85: it stalled",
       kLeftHeld | kRightHeld},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CableRig rig;
    EmberlokHandle handle = rig.open();
    ASSERT_EQ(outcome(dorn::update::open_update_session(30s, rig.reporter, handle)), "ok");
    handle.hold(kLeftHeld | kRightHeld);
    ASSERT_TRUE(handle.bridge().control_out(0x81, 2));
    if (c.refused) rig.model.stall(c.refused, -1);
    auto client = dorn::update::half_smp_client(handle, Half::Right, 1024, 15s);
    EXPECT_EQ(outcome(dorn::update::restart_half(handle, client, c.half)), c.result);
    EXPECT_EQ(handle.held(), c.held);
    const auto status = handle.bridge().read_status();
    ASSERT_TRUE(status);
    if (c.half == Half::Right) {
      EXPECT_EQ(rig.model.half(2).resets, 1);
      EXPECT_TRUE(status->right_state.is(dorn::wired::HalfState::Kind::App));
      if (!c.refused) {
        EXPECT_EQ(status->target, dorn::wired::BridgeTarget::Left);
      }
    } else {
      EXPECT_EQ(rig.model.half(2).resets, 0);
      EXPECT_EQ(rig.model.target_resets(1), c.refused ? 0 : 1);
      EXPECT_EQ(status->left_state.is(dorn::wired::HalfState::Kind::App), !c.refused);
    }
  }
}

// A half's client speaks through a transport sized for the bridge's message limit: the left half
// takes a frame in one data message, the right half one line per message.
TEST(HalfSmpClient, SizedAndShapedPerHalf) {
  CableRig rig;
  EmberlokHandle handle = rig.open();
  auto left = dorn::update::half_smp_client(handle, Half::Left, 64, 3s);
  auto right = dorn::update::half_smp_client(handle, Half::Right, 1024, 3s);
  EXPECT_EQ(left.transport->mtu(), dorn::wired::frame_size_for(64));
  EXPECT_EQ(right.transport->mtu(), dorn::wired::frame_size_for(1024));
  EXPECT_EQ(left.timeout, 3s);
  EXPECT_EQ(left.seq, 0);
  // A 400-byte frame: three lines; one data message to the left, three to the right.
  const std::vector<uint8_t> frame(400, 0x5A);
  ASSERT_TRUE(dorn::wired::WiredTransport(handle.bridge(), dorn::wired::BridgeTarget::Left, 1024,
                                          dorn::wired::SendVariant::SingleMessage)
                  .send(frame));
  ASSERT_TRUE(right.transport->send(frame));
  std::vector<std::pair<uint8_t, uint8_t>> shape;  // type, target of each message
  for (const auto& m : rig.model.messages()) shape.emplace_back(m.bytes[0], m.bytes[1]);
  EXPECT_EQ(shape, (std::vector<std::pair<uint8_t, uint8_t>>{{1, 1}, {2, 1}, {1, 2}, {1, 2}, {1, 2}, {2, 2}}));
}

// The run's cancel flag reaches the bridge: requests are refused until the clean-up begins.
TEST(EmberlokHandle, CancelRefusesUntilTheRestartBegins) {
  CableRig rig;
  EmberlokHandle handle = rig.open();
  EmberlokHandle restart = handle;  // a copy shares the bridge, the cancel handle and the held flags
  handle.hold(kLeftHeld);
  rig.cancel->store(true);
  EXPECT_EQ(outcome(dorn::update::open_update_session(30s, rig.reporter, handle)),
            "Could not open a session on the bootloader: the update was cancelled");
  EXPECT_TRUE(rig.model.requests().empty());
  restart.begin_restart();
  EXPECT_TRUE(handle.restarting());
  auto client = dorn::update::half_smp_client(restart, Half::Right, 1024, 15s);
  EXPECT_EQ(outcome(dorn::update::restart_half(restart, client, Half::Left)), "ok");
  EXPECT_EQ(handle.held(), 0);
}

}  // namespace
