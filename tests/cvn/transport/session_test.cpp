#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "cvn/transport/session.h"
#include "sim/gatt_keyboard.h"
#include "sim/session_rig.h"

namespace cvn::transport {
namespace {

using namespace std::chrono_literals;
using sim::Bytes;

Bytes msg(std::initializer_list<uint8_t> head) {
  Bytes b(head);
  b.resize(32, 0);
  return b;
}

const event::Closed kDeviceLost{CloseReason{CloseReason::Kind::DeviceLost, std::nullopt}};
const event::Closed kNoHandshake{
    CloseReason{CloseReason::Kind::Failed, ConnectionError{ConnectionError::Kind::PractiqUnavailable, {}}}};

using Rig = sim::SessionRig;

constexpr dorn::core::KeyboardModel kWirelessPellion = dorn::core::KeyboardModel::WirelessPellion;
constexpr dorn::core::KeyboardModel kPellion = dorn::core::KeyboardModel::Pellion;

TEST(Session, WirelessPellionTimeline) {
  Rig rig(sim::wireless_pellion(), kWirelessPellion, [](sim::Keyboard& kb) {
    kb.set_freeze_record(sim::freeze_record(true, 2));
  });
  // Handshake and protocol version; version 6 asks for the radio information.
  EXPECT_EQ(rig.expect<Handshake>(), (Handshake{"wpel", "rev-e", std::nullopt}));
  EXPECT_EQ(rig.expect<event::ProtocolVersion>().version, 6);
  auto radio = rig.expect<event::RadioInfo>();
  ASSERT_TRUE(radio.left);
  EXPECT_EQ(radio.left->version, "2.1.0");
  ASSERT_TRUE(radio.right);
  EXPECT_EQ(radio.right->confirmed, false);
  // The freeze record follows the protocol version: 36 bytes in two pieces.
  EXPECT_EQ(rig.expect<event::FreezeRecord>(), (event::FreezeRecord{true, 2}));
  // The first telemetry request went out at the first pass.
  auto telemetry = rig.expect<event::Telemetry>();
  EXPECT_EQ(telemetry.battery.left, 80);
  EXPECT_EQ(telemetry.trrs, true);
  rig.settle();
  EXPECT_EQ(rig.requests(13), 1u);
  EXPECT_EQ(rig.requests(18), 1u);
  const auto sent = rig.kb().received();
  EXPECT_EQ(std::ranges::count(sent, msg({20, 0, 0, 0})), 1);
  EXPECT_EQ(std::ranges::count(sent, msg({20, 0, 24, 0})), 1);

  // Telemetry every 5 s.
  for (size_t n = 2; n <= 4; ++n) {
    rig.clock().advance(5s);
    EXPECT_TRUE(rig.wait_requests(13, n));
    rig.expect<event::Telemetry>();
  }
  // A key press on the keyboard.
  rig.kb().press(4, 4);
  EXPECT_EQ(rig.expect<event::Key>(), (event::Key{23, true}));
  rig.kb().release(4, 4);
  EXPECT_EQ(rig.expect<event::Key>(), (event::Key{23, false}));

  // A second protocol-version message makes the freeze read due at once and asks for the radio again.
  rig.settle();
  EXPECT_EQ(rig.requests(20), 2u);
  rig.kb().send_raw(msg({0xFE, 6}));
  EXPECT_EQ(rig.expect<event::ProtocolVersion>().version, 6);
  EXPECT_EQ(rig.expect<event::FreezeRecord>(), (event::FreezeRecord{true, 2}));
  EXPECT_EQ(rig.expect<event::RadioInfo>().left.has_value(), true);
  EXPECT_EQ(rig.requests(18), 2u);

  // The next freeze read comes 60 s after the last one, not before.
  EXPECT_EQ(rig.requests(20), 4u);
  rig.clock().advance(55s);
  rig.settle();
  EXPECT_EQ(rig.requests(20), 4u);
  rig.clock().advance(5s);
  EXPECT_EQ(rig.expect<event::FreezeRecord>(), (event::FreezeRecord{true, 2}));
  EXPECT_EQ(rig.requests(20), 6u);

  // A stalled loop sends one request, then the next 5 s later: no burst.
  rig.settle();
  const size_t before = rig.requests(13);
  rig.clock().advance(20s);
  EXPECT_TRUE(rig.wait_requests(13, before + 1));
  rig.clock().advance(4s);
  rig.settle();
  rig.settle();
  EXPECT_EQ(rig.requests(13), before + 1);
  rig.clock().advance(1s);
  EXPECT_TRUE(rig.wait_requests(13, before + 2));
  rig.settle();
  rig.settle();
  EXPECT_EQ(rig.requests(13), before + 2);

  // Unplugged mid-session: DeviceLost is the last event and the stream ends.
  rig.device().unplug();
  auto rest = rig.rest();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), ConnectionEvent{kDeviceLost});
}

TEST(Session, SilentKeyboardMissesTheHandshakeDeadline) {
  Rig rig(sim::wireless_pellion(), kWirelessPellion, [](sim::Keyboard& kb) { kb.set_silent(true); });
  rig.clock().advance(4900ms);
  rig.settle();  // key presses still come through before the deadline
  rig.clock().advance(100ms);
  auto rest = rig.rest();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), ConnectionEvent{kNoHandshake});
}

TEST(Session, LateLayoutBeforeTheDeadlineKeepsTheSession) {
  Rig rig(sim::pellion(), kPellion, [](sim::Keyboard& kb) { kb.set_silent(true); });
  rig.kb().layer(2);
  EXPECT_EQ(rig.expect<event::LayerChanged>().layer, 2);
  rig.clock().advance(4s);
  rig.kb().set_silent(false);
  rig.kb().on_open();  // the layout arrives late
  EXPECT_EQ(rig.expect<Handshake>().layout_id, "pel");
  rig.clock().advance(10s);
  rig.settle();
  EXPECT_TRUE(std::ranges::none_of(rig.seen, [](auto& e) { return std::holds_alternative<event::Closed>(e); }));
}

TEST(Session, LayoutWithoutTerminatorKeepsTheZeroFill) {
  Rig rig(sim::pellion(), kPellion, [](sim::Keyboard& kb) { kb.set_layout_terminator(false); });
  // "pel/rev-d" after the type byte leaves 22 zero bytes in the 32-byte report.
  EXPECT_EQ(rig.expect<Handshake>(), (Handshake{"pel", "rev-d" + std::string(22, '\0'), std::nullopt}));
  EXPECT_EQ(rig.expect<event::ProtocolVersion>().version, 5);
}

TEST(Session, WiredKeyboardIsNotPolled) {
  Rig rig(sim::pellion(), kPellion, [](sim::Keyboard& kb) { kb.set_protocol_version(9); });
  EXPECT_EQ(rig.expect<event::ProtocolVersion>().version, 9);
  rig.clock().advance(70s);
  rig.settle();
  rig.settle();
  EXPECT_EQ(rig.requests(13), 0u);
  EXPECT_EQ(rig.requests(18), 0u);
  EXPECT_EQ(rig.requests(20), 0u);
}

TEST(Session, FreezeRecordOutcomes) {
  struct Case {
    std::string name;
    std::optional<Bytes> record;
    std::optional<event::FreezeRecord> expected;
  };
  Bytes no_magic = sim::freeze_record(true, 1);
  no_magic[0] = 'X';
  const Case cases[] = {
      {"no record", std::nullopt, event::FreezeRecord{false, 0}},
      {"read", sim::freeze_record(false, 7), event::FreezeRecord{false, 7}},
      {"short record", sim::freeze_record(true, 3, 20), std::nullopt},
      {"without magic", no_magic, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(sim::wireless_pellion(), kWirelessPellion, [&](sim::Keyboard& kb) { kb.set_freeze_record(c.record); });
    rig.expect<event::ProtocolVersion>();
    rig.settle();
    rig.settle();
    EXPECT_GE(rig.requests(20), 1u);
    std::optional<event::FreezeRecord> got;
    for (auto& e : rig.seen)
      if (auto* f = std::get_if<event::FreezeRecord>(&e)) got = *f;
    EXPECT_EQ(got, c.expected);
    // Whatever the outcome, the next read is 60 s later.
    const size_t reads = rig.requests(20);
    rig.clock().advance(59s);
    rig.settle();
    EXPECT_EQ(rig.requests(20), reads);
    rig.clock().advance(1s);
    EXPECT_TRUE(rig.wait_requests(20, reads + 1));
  }
}

TEST(Session, BusyKeyboardIsAskedAgain) {
  Rig rig(sim::wireless_pellion(), kWirelessPellion, [](sim::Keyboard& kb) {
    kb.set_freeze_record(sim::freeze_record(true, 4));
    kb.set_record_busy(2);
  });
  rig.expect<event::ProtocolVersion>();
  // Two busy answers, each followed by a 200 ms pause on the session's clock before the piece is
  // asked for again.
  EXPECT_TRUE(rig.wait_requests(20, 1));
  for (size_t n = 2; n <= 3; ++n) {
    for (int i = 0; i < 50 && !rig.wait_requests(20, n, 100ms); ++i) rig.clock().advance(200ms);
    EXPECT_TRUE(rig.wait_requests(20, n, 0ms));
  }
  EXPECT_EQ(rig.expect<event::FreezeRecord>(), (event::FreezeRecord{true, 4}));
}

TEST(Session, RequestsGoOutInOrder) {
  Rig rig(sim::pellion(), kPellion);
  rig.expect<event::ProtocolVersion>();
  set_layer(rig.session().requests(), true, 3);
  set_layer(rig.session().requests(), false, 3);
  rig.poke();
  EXPECT_EQ(rig.expect<event::LayerChanged>().layer, 3);
  EXPECT_EQ(rig.expect<event::LayerChanged>().layer, 0);
  const auto sent = rig.kb().received();
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent[sent.size() - 2], msg({4, 1, 3}));
  EXPECT_EQ(sent[sent.size() - 1], msg({4, 0, 3}));
  // A job runs only after the one before it returned.
  auto [tx, rx] = base::channel<int>();
  for (int i = 0; i < 2; ++i)
    rig.session().requests().send(request::Run{[tx, i](dorn::core::HidLink&, SessionInfo info, dorn::core::MessageSink) {
      EXPECT_EQ(info.handshake, (std::pair<std::string, std::string>{"pel", "rev-d"}));
      EXPECT_EQ(info.protocol_version, 5);
      tx.send(i * 10);
      std::this_thread::sleep_for(2ms);
      tx.send(i * 10 + 1);
    }});
  rig.poke();
  std::vector<int> order;
  for (int i = 0; i < 4; ++i) order.push_back(*rx.recv_for(5s));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 10, 11}));
}

TEST(Session, BatteryTelemetryJob) {
  struct Case {
    std::string name;
    bool answer_telemetry, answer_charge;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"both answers", true, true, {}},
      {"no charge answer", true, false, {"charge telemetry: no reply"}},
      {"no answer at all", false, false, {"telemetry: no reply", "charge telemetry: no reply"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(sim::wireless_pellion(), kWirelessPellion);
    rig.expect<event::Telemetry>();  // the session's own first request is answered
    rig.settle();
    rig.kb().set_hold_replies(true);
    auto [tx, rx] = base::channel<Sample>();
    rig.session().requests().send(request::Run{battery_telemetry_job(tx, 1234, rig.clock())});
    tx.reset();
    rig.poke();
    EXPECT_TRUE(rig.wait_requests(13, 2));
    if (c.answer_telemetry) {
      rig.kb().release_held();
    } else {
      EXPECT_TRUE(rig.clock().wait_for_sleepers(1, 5s));
      rig.clock().advance(600ms);
    }
    EXPECT_TRUE(rig.wait_requests(14, 1)) << [&] {
      std::string out;
      for (auto& b : rig.kb().received()) out += fmt::format("{} ", b[0]);
      return out;
    }();
    rig.kb().press(4, 4);  // a key press during the job still reaches the stream
    if (c.answer_charge) {
      rig.kb().release_held();
    } else {
      EXPECT_TRUE(rig.clock().wait_for_sleepers(1, 5s));
      rig.clock().advance(600ms);
    }
    auto sample = rx.recv_for(5s);
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->t, 1234u);
    EXPECT_EQ(sample->errors, c.errors);
    EXPECT_EQ(sample->left.soc.has_value(), c.answer_telemetry);
    EXPECT_EQ(sample->left.voltage_mv.has_value(), c.answer_charge);
    // The keyboard's 254 mA (a 0xFE byte) in both answers survives decoding.
    EXPECT_EQ(sample->right.current_ma, c.answer_charge ? std::optional<int16_t>(254) : std::nullopt);
    if (c.answer_telemetry) {
      EXPECT_EQ(sample->usb->charge_current_ma, 254);
    }
    EXPECT_EQ(rig.expect<event::Key>(), (event::Key{23, true}));
    rig.kb().set_hold_replies(false);
  }
}

TEST(Session, LinkLostDuringAJob) {
  Rig rig(sim::wireless_pellion(), kWirelessPellion);
  rig.expect<event::ProtocolVersion>();
  rig.settle();
  rig.kb().set_hold_replies(true);
  auto [tx, rx] = base::channel<Sample>();
  rig.session().requests().send(request::Run{battery_telemetry_job(tx, 1, rig.clock())});
  tx.reset();
  rig.poke();
  EXPECT_TRUE(rig.wait_requests(13, 2));
  rig.device().unplug();
  EXPECT_EQ(rx.recv_for(5s).error(), base::RecvError::Disconnected);  // no reply
  auto rest = rig.rest();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), ConnectionEvent{kDeviceLost});
}

TEST(Session, DroppedWhileAJobRunsFinishesTheQueueFirst) {
  Rig rig(sim::pellion(), kPellion);
  rig.expect<event::ProtocolVersion>();
  auto [go_tx, go_rx] = base::channel<int>();
  auto [ran_tx, ran_rx] = base::channel<int>();
  rig.session().requests().send(request::Run{[go_rx, ran_tx](dorn::core::HidLink&, SessionInfo, dorn::core::MessageSink) mutable {
    ran_tx.send(1);
    (void)go_rx.recv_for(5s);
  }});
  rig.poke();
  ASSERT_TRUE(ran_rx.recv_for(5s));
  set_layer(rig.session().requests(), true, 6);  // queued behind the running job
  rig.session().requests().reset();               // the owner closes the session
  go_tx.send(1);
  EXPECT_TRUE(rig.wait_requests(4, 1));
  EXPECT_EQ(rig.kb().received().back(), msg({4, 1, 6}));
  rig.stop();
  auto rest = rig.rest();
  EXPECT_TRUE(std::ranges::none_of(rest, [](auto& e) { return std::holds_alternative<event::Closed>(e); }));
}

TEST(Session, DroppedWhileIdleEndsWithoutClosed) {
  Rig rig(sim::pellion(), kPellion);
  rig.expect<event::ProtocolVersion>();
  rig.stop();
  auto rest = rig.rest();
  EXPECT_TRUE(std::ranges::none_of(rest, [](auto& e) { return std::holds_alternative<event::Closed>(e); }));
  set_layer(rig.session().requests(), true, 1);  // after the end: returns, sends nothing
}

TEST(Session, DroppedEventStreamEndsTheSession) {
  Rig rig(sim::pellion(), kPellion);
  rig.expect<event::ProtocolVersion>();
  rig.drop_events();
  rig.kb().press(4, 4);
  EXPECT_TRUE(rig.session().worker().end().wait(5s));
}

}  // namespace
}  // namespace cvn::transport

namespace cvn::transport {
namespace {

TEST(Session, OverABluetoothLink) {
  sim::GattKeyboard kb(sim::wireless_pellion());
  auto hid = dorn::core::spawn_hid_worker(kb.link());
  ASSERT_TRUE(hid);
  auto end = hid->end();
  base::ManualClock clock;
  DeviceInfo device{.id = "ble:0", .model = dorn::core::KeyboardModel::WirelessPellion, .friendly_name = "Wireless Pellion", .transport = Transport::Ble};
  auto session = start_session(device, pellion_profile(), std::move(*hid), clock);
  ASSERT_TRUE(session);
  auto events = session->take_events();
  std::vector<ConnectionEvent> got;
  auto until = [&](auto pred) {
    for (;;) {
      auto e = events.recv_for(5s);
      if (!e) return false;
      got.push_back(*e);
      if (pred(*e)) return true;
    }
  };
  EXPECT_TRUE(until([](auto& e) { return std::holds_alternative<event::Telemetry>(e); }));
  kb.keyboard().press(4, 4);
  EXPECT_TRUE(until([](auto& e) { return e == ConnectionEvent{event::Key{23, true}}; }));
  EXPECT_TRUE(std::ranges::any_of(got, [](auto& e) { return std::holds_alternative<Handshake>(e); }));
  // Over Bluetooth the requests go out without their zero fill.
  EXPECT_TRUE(std::ranges::count(kb.raw_writes(), Bytes{13}) >= 1);
  kb.drop();
  EXPECT_TRUE(until([](auto& e) { return e == ConnectionEvent{kDeviceLost}; }));
  EXPECT_EQ(events.recv_for(5s).error(), base::RecvError::Disconnected);
  session->worker().join();
  EXPECT_TRUE(end->wait(5s));
}

// The HID worker's messages end without its LinkClosed (its thread failed): the session ends as for a
// lost keyboard, with Closed{DeviceLost} last.
TEST(Session, ReportsEndingWithoutLinkClosedIsDeviceLost) {
  sim::GattKeyboard kb(sim::pellion());
  auto hid = dorn::core::spawn_hid_worker(kb.link());
  ASSERT_TRUE(hid);
  auto end = hid->end();
  base::ManualClock clock;
  DeviceInfo device{.id = "ble:0", .model = dorn::core::KeyboardModel::Pellion, .friendly_name = "Pellion", .transport = Transport::Ble};
  auto session = start_session(device, pellion_profile(), std::move(*hid), clock);
  ASSERT_TRUE(session);
  auto events = session->take_events();
  std::vector<ConnectionEvent> got;
  for (auto e = events.recv_for(5s); e; e = events.recv_for(5s)) {
    got.push_back(*e);
    if (std::holds_alternative<event::ProtocolVersion>(*e)) kb.fail();
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), ConnectionEvent{kDeviceLost});
  EXPECT_EQ(std::ranges::count_if(got, [](auto& e) { return std::holds_alternative<event::Closed>(e); }), 1);
  EXPECT_EQ(events.recv_for(0ms).error(), base::RecvError::Disconnected);
  session->worker().join();
  EXPECT_TRUE(end->wait(5s));
}

// A key press goes to the owner's sink only when every event the session queued before it has been
// handled; otherwise it takes its place in the stream behind them.
TEST(Session, DirectKeysNeverOvertakeTheStream) {
  Rig rig(sim::pellion(), kPellion);
  auto events = rig.take_events();
  auto [direct_tx, direct] = base::channel<event::Key>();
  auto keys = rig.session().direct_keys();
  keys->open([tx = direct_tx](const event::Key& key) { tx.send(key); });
  const auto next = [&]() -> std::optional<ConnectionEvent> {
    auto e = events.recv_for(5s);
    return e ? std::optional(std::move(*e)) : std::nullopt;
  };
  const ConnectionEvent press{event::Key{23, true}};

  // The handshake's events, taken and not yet handled.
  size_t taken = 0;
  for (bool layout = false, version = false; !(layout && version); ++taken) {
    ASSERT_LT(taken, 10u);
    const auto e = next();
    ASSERT_TRUE(e);
    layout |= std::holds_alternative<Handshake>(*e);
    version |= std::holds_alternative<event::ProtocolVersion>(*e);
  }

  // Rows: a layer change before the press or none, and whether the press takes the short way: only
  // when every event before it has been handled.
  struct Row {
    std::optional<uint8_t> layer;
    bool direct;
  };
  for (const Row row : {Row{std::nullopt, false}, Row{std::nullopt, true}, Row{3, false}, Row{std::nullopt, true},
                        Row{4, false}}) {
    SCOPED_TRACE(testing::Message() << "layer " << int(row.layer.value_or(0)) << ", direct " << row.direct);
    if (row.layer) rig.kb().layer(*row.layer);
    rig.kb().press(4, 4);
    if (row.direct) {
      auto key = direct.recv_for(5s);
      ASSERT_TRUE(key);
      EXPECT_EQ(ConnectionEvent{*key}, press);
      continue;
    }
    // The press waits in the stream behind what came before it; then all of it is handled.
    std::vector<ConnectionEvent> before;
    for (auto e = next(); e && *e != press && before.size() < 10; e = next()) before.push_back(*e);
    for (taken += before.size() + 1; taken > 0; --taken) keys->handled();
    std::vector<ConnectionEvent> expected;
    if (row.layer) expected.push_back(event::LayerChanged{*row.layer});
    EXPECT_EQ(before, expected);
    EXPECT_EQ(direct.try_recv().error(), base::RecvError::Empty);
  }
  keys->close();
  rig.kb().press(4, 4);  // closed: the stream again
  EXPECT_EQ(next(), std::optional(press));
}

// The caller's key list may go once the session has started: the session keys from its own copy.
TEST(Session, KeepsItsOwnKeyList) {
  sim::GattKeyboard kb(sim::pellion());
  auto hid = dorn::core::spawn_hid_worker(kb.link());
  ASSERT_TRUE(hid);
  auto end = hid->end();
  base::ManualClock clock;
  DeviceInfo device{.id = "ble:0", .model = dorn::core::KeyboardModel::Pellion, .friendly_name = "Pellion", .transport = Transport::Ble};
  std::optional<LiveSession> session;
  {
    std::vector<KeyShape> keys(pellion_profile().keys.begin(), pellion_profile().keys.end());
    const KeyboardProfile profile{"pellion", "Pellion", keys, pellion_profile().left_half_keys};
    auto started = start_session(device, profile, std::move(*hid), clock);
    ASSERT_TRUE(started);
    session.emplace(std::move(*started));
    // The caller reuses its storage, then lets it go.
    std::ranges::fill(keys, KeyShape{.row = 0xEE, .col = 0xEE});
  }
  auto events = session->take_events();
  kb.keyboard().press(4, 4);
  bool key = false;
  for (auto e = events.recv_for(5s); e && !key; e = events.recv_for(5s))
    key = *e == ConnectionEvent{event::Key{23, true}};
  EXPECT_TRUE(key);
  session->requests().reset();  // the owner's handle goes: the session ends at once
  session->worker().join();
  EXPECT_TRUE(end->wait(5s));
}

}  // namespace
}  // namespace cvn::transport
