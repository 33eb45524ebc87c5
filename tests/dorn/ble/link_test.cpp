// GATT links against BlueZ's stand-in: the kind each set of flags opens, the MTU rules, receiving
// with its time-outs, notifications that only BlueZ may send, a link that outlives its backend, and
// the keyboard model's traffic through a live link pair.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "dorn/ble/bluez.h"
#include "dorn/ble/gatt.h"
#include "dorn/core/hid_worker.h"
#include "rig.h"
#include "sim/bluez_keyboard.h"
#include "sim/log_capture.h"

namespace dorn::ble {
namespace {

using namespace std::chrono_literals;
using sim::BluezMock;
using Bytes = std::vector<uint8_t>;

// Reads one packet of at most 1024 bytes from a peer socket. On end of stream or an error, recv
// returns zero or less and the buffer shrinks to empty, so a failed read shows up as a failed
// comparison rather than a bad resize.
Bytes peer_read(const Fd& fd) {
  Bytes buf(1024);
  ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

// Requires the whole buffer to go out in one send call. The ASSERT only returns from this helper,
// so the calling test goes on running after a short send.
void peer_send(const Fd& fd, const Bytes& b) { ASSERT_EQ(::send(fd.get(), b.data(), b.size(), 0), static_cast<ssize_t>(b.size())); }

// The next notification, waiting in real time (the links here run on the system clock).
std::optional<Bytes> next(GattLink& link) {
  // recv yields an error, or an optional that is empty on time-out. Only an error adds a failure
  // here; a time-out comes back as nullopt and fails the caller's comparison instead.
  auto got = link.recv(10s);
  if (!got) {
    ADD_FAILURE() << got.error().text();
    return std::nullopt;
  }
  return *got;
}

TEST(AcquiredLink, WritesAndNotificationsThroughTheSockets) {
  BluezMock bluez;
  // The link's MTU is the write MTU less the 3-byte ATT header: 185 - 3 = 182. The notify MTU of
  // 247 plays no part in mtu().
  auto board = add_live_board(bluez, true, {.write_mtu = 185, .notify_mtu = 247});
  auto backend = BluezBackend::open();
  ASSERT_TRUE(backend);
  auto link = backend->connect_with(board.device, kLiveService, kLiveHostToKeyboard, {true, true, false});
  ASSERT_TRUE(link) << link.error().text();
  // With these flags both directions go through acquired sockets, so the mock holds the far end of
  // each one for the test to read and write.
  auto write_peer = bluez.take_peer(board.to_keyboard, "AcquireWrite");
  auto notify_peer = bluez.take_peer(board.to_keyboard, "AcquireNotify");
  EXPECT_EQ((*link)->mtu(), 182u);

  // A write of exactly 182 bytes fits; 183 is refused by the link itself. The empty take_writes
  // shows that neither write reached WriteValue.
  Bytes full(182, 0x5A);
  ASSERT_TRUE((*link)->write(full));
  EXPECT_EQ(peer_read(write_peer), full);
  auto too_long = (*link)->write(Bytes(183, 1));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(), "a 183-byte write will not fit the 182-byte ATT payload");
  EXPECT_TRUE(bluez.take_writes(board.to_keyboard).empty()) << "nothing goes over D-Bus";

  peer_send(notify_peer, {1, 2, 3});
  peer_send(notify_peer, {4});
  EXPECT_EQ(next(**link), (Bytes{1, 2, 3}));
  EXPECT_EQ(next(**link), (Bytes{4}));
  // On a socket link a zero time-out is an error, because the read timeout cannot be set to zero.
  // The D-Bus link below instead returns an empty optional for recv(0ns).
  auto zero = (*link)->recv(0ns);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), "cannot set a read timeout: cannot set a 0 duration timeout");

  // Assigning an empty Fd closes the peer end, so the link's next recv sees end of stream and
  // reports the link closed.
  notify_peer = Fd();  // the board goes away
  auto closed = (*link)->recv(10s);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "the board closed the link");
}

TEST(AcquiredLink, AnAttMtuOfThreeCarriesNothing) {
  BluezMock bluez;
  // A write MTU of 3 leaves 3 - 3 = 0 payload bytes, so opening the acquired link directly fails
  // instead of giving a link that cannot write.
  auto board = add_live_board(bluez, true, {.write_mtu = 3});
  auto backend = BluezBackend::open();
  ASSERT_TRUE(backend);
  auto link = open_acquired_link(backend->bus(), board.to_keyboard, false, base::real_clock());
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), "BlueZ reported an ATT MTU of 3, which cannot carry anything");
}

// Which link each set of flags gives: a socket link leaves WriteValue alone.
TEST(GattLinks, TheFlagsChooseTheLinkAndItsWrites) {
  auto& log = sim::LogCapture::get();
  struct Case {
    std::string name;
    LinkFlags flags;
    sim::CharacteristicSpec spec;
    size_t mtu;
    std::optional<std::string> write_type;  // none: written through the socket
  };
  // Expected MTUs: a write MTU of 100 gives 97, and a reported MTU of 23 gives 20. When sockets
  // are refused, or the reported MTU is 3, the link falls back to 244 and logs the assumption. A
  // write_type of nullopt means the socket carries the bytes and WriteValue sees nothing.
  const Case cases[] = {
      {"acquired, write only", {false, true, false}, {.write_mtu = 100}, 97, std::nullopt},
      {"acquire with response", {false, true, true}, {.mtu = uint16_t{23}}, 20, "request"},
      {"no acquire", {false, false, false}, {.mtu = uint16_t{23}}, 20, "command"},
      {"sockets refused", {false, true, false}, {.sockets = false}, 244, "command"},
      {"MTU of 3", {false, false, false}, {.mtu = uint16_t{3}}, 244, "command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BluezMock bluez;
    auto board = add_live_board(bluez, true, c.spec);
    auto backend = BluezBackend::open();
    ASSERT_TRUE(backend);
    // The log is cleared per case, so the counts at the end of the loop cover only this case's
    // connect and writes.
    log.clear();
    auto link = backend->connect_with(board.device, kLiveService, kLiveHostToKeyboard, c.flags);
    ASSERT_TRUE(link) << link.error().text();
    EXPECT_EQ((*link)->mtu(), c.mtu);
    Bytes exact(c.mtu, 7);
    ASSERT_TRUE((*link)->write(exact));
    // On the D-Bus path the empty write is recorded as the second WriteValue. The oversize write
    // that follows fails, so exactly two writes are recorded.
    ASSERT_TRUE((*link)->write({}));  // an empty write is sent too
    EXPECT_FALSE((*link)->write(Bytes(c.mtu + 1, 7)));
    auto writes = bluez.take_writes(board.to_keyboard);
    // write_type is the type option each WriteValue call carried, "request" or "command" depending
    // on the flags.
    if (c.write_type) {
      ASSERT_EQ(writes.size(), 2u);
      EXPECT_EQ(writes[0].first, exact);
      EXPECT_EQ(writes[0].second, *c.write_type);
      EXPECT_TRUE(writes[1].first.empty());
    } else {
      EXPECT_TRUE(writes.empty());
      auto peer = bluez.take_peer(board.to_keyboard, "AcquireWrite");
      EXPECT_EQ(peer_read(peer), exact);
    }
    EXPECT_EQ(log.count("no socket path on this characteristic"), c.name == "sockets refused" ? 1u : 0u);
    EXPECT_EQ(log.count("BlueZ will not say what the MTU is; assuming 244"), c.mtu == 244 ? 1u : 0u);
  }
}

TEST(DbusLink, NotificationsInOrderAndOnlyValues) {
  BluezMock bluez;
  auto board = add_live_board(bluez);
  auto backend = BluezBackend::open();
  ASSERT_TRUE(backend);
  // Opening a notifying link calls StartNotify exactly once. Destroying the link at reset() adds
  // the matching StopNotify.
  auto link = backend->connect_with(board.device, kLiveService, kLiveKeyboardToHost, {true, false, false});
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_EQ(bluez.calls(board.to_host), (std::vector<std::string>{"StartNotify"}));

  bluez.notify(board.to_host, {1, 2, 3});
  bluez.notify(board.to_host, {4, 5});
  // An empty value is still a notification and arrives as an empty Bytes.
  bluez.notify(board.to_host, {});
  // Not values: a change of "Notifying" alone, a text, an array of something else.
  bluez.emit_properties_changed(board.to_host, "org.bluez.GattCharacteristic1", {{"Notifying", sdbus::Variant(true)}});
  bluez.emit_properties_changed(board.to_host, "org.bluez.GattCharacteristic1",
                                {{"Value", sdbus::Variant(std::string("text"))}});
  bluez.emit_properties_changed(board.to_host, "org.bluez.GattCharacteristic1",
                                {{"Value", sdbus::Variant(std::vector<int32_t>{1})}});
  // The three property changes before this are skipped, so 9 arrives right after the empty value.
  bluez.notify(board.to_host, {9});
  EXPECT_EQ(next(**link), (Bytes{1, 2, 3}));
  EXPECT_EQ(next(**link), (Bytes{4, 5}));
  EXPECT_EQ(next(**link), Bytes{});
  EXPECT_EQ(next(**link), Bytes{9});
  // With the queue drained, a zero wait on a D-Bus link is a success holding no value, not an
  // error.
  auto none = (*link)->recv(0ns);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  link->reset();
  EXPECT_EQ(bluez.calls(board.to_host), (std::vector<std::string>{"StartNotify", "StopNotify"}));
}

TEST(DbusLink, AForgedNotificationIsDropped) {
  BluezMock bluez;
  auto board = add_live_board(bluez);
  auto backend = BluezBackend::open();
  ASSERT_TRUE(backend);
  auto link = backend->connect_with(board.device, kLiveService, kLiveKeyboardToHost, {true, false, false});
  ASSERT_TRUE(link) << link.error().text();
  // The forged signal carries the backend's own unique bus name rather than BlueZ's, so recv never
  // returns it; the first value seen is 1.
  bluez.forge_notification(backend->bus()->unique_name(), board.to_host, {0x66, 0x66});
  bluez.notify(board.to_host, {1});
  EXPECT_EQ(next(**link), Bytes{1});
  // Another characteristic's values are not this link's either.
  bluez.notify(board.to_keyboard, {2});
  bluez.notify(board.to_host, {3});
  EXPECT_EQ(next(**link), Bytes{3});
}

TEST(DbusLink, KeepsReceivingAfterItsBackendIsReleased) {
  BluezMock bluez;
  auto board = add_live_board(bluez);
  auto backend = BluezBackend::open();
  ASSERT_TRUE(backend);
  auto link = backend->connect_with(board.device, kLiveService, kLiveKeyboardToHost, {true, false, false});
  ASSERT_TRUE(link) << link.error().text();
  // Releasing the backend does not stop the link. Notifications keep arriving and writes still go
  // out.
  backend.reset();
  for (uint8_t i = 0; i < 3; ++i) {
    bluez.notify(board.to_host, {i});
    EXPECT_EQ(next(**link), Bytes{i});
  }
  ASSERT_TRUE((*link)->write(Bytes{1}));
  EXPECT_EQ(bluez.take_writes(board.to_keyboard).size(), 0u);  // written to 0303's link? no: its own path
  EXPECT_EQ(bluez.take_writes(board.to_host).size(), 1u);
}

TEST(DbusLink, ABoardVanishingMidSession) {
  BluezMock bluez;
  auto board = add_live_board(bluez);
  auto backend = BluezBackend::open();
  ASSERT_TRUE(backend);
  auto link = backend->connect_with(board.device, kLiveService, kLiveKeyboardToHost, {true, false, false});
  ASSERT_TRUE(link) << link.error().text();
  // After the characteristic object is gone, write and read fail, but recv(0ns) still reports
  // plain quiet rather than an error.
  bluez.remove_object(board.to_host);
  auto write = (*link)->write(Bytes{1});
  ASSERT_FALSE(write);
  // rfind with position 0 checks that the text starts with the prefix.
  EXPECT_EQ(write.error().text().rfind("WriteValue failed: ", 0), 0u) << write.error().text();
  EXPECT_FALSE((*link)->read());
  auto quiet = (*link)->recv(0ns);
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(*quiet);
  // Once the device is removed too, a new connect reports NotFound and scan no longer lists the
  // device.
  bluez.remove_object(board.device);
  auto again = backend->connect(board.device, kLiveService, kLiveKeyboardToHost);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<BleError::NotFound>());
  auto boards = backend->scan();
  ASSERT_TRUE(boards);
  for (const auto& b : *boards) EXPECT_NE(b.path, board.device);
}

// BlueZ restarts under a link: the signals of its new instance count, as the old one's did.
TEST(DbusLink, FollowsBlueZToItsNextInstance) {
  BluezMock bluez;
  auto board = add_live_board(bluez);
  auto backend = BluezBackend::open();
  ASSERT_TRUE(backend);
  auto link = backend->connect_with(board.device, kLiveService, kLiveKeyboardToHost, {true, false, false});
  ASSERT_TRUE(link) << link.error().text();
  // bluez_owner is the bus name that owns BlueZ. A restart gives it a new owner, and the link must
  // accept that owner's signals.
  const auto first_owner = bluez.bluez_owner();
  bluez.stop_bluez();
  bluez.start_bluez();
  EXPECT_NE(bluez.bluez_owner(), first_owner);
  // The restarted instance starts without the board, so it is added again before notifying.
  board = add_live_board(bluez);
  bluez.notify(board.to_host, {7});
  EXPECT_EQ(next(**link), Bytes{7});
}

TEST(DbusLink, ReadsAndReadFailures) {
  BluezMock bluez;
  // The characteristic starts with the value {0x2A, 0x01}, which the first read must return
  // unchanged.
  auto board = add_live_board(bluez, true, {.value = {0x2A, 0x01}});
  auto backend = BluezBackend::open();
  ASSERT_TRUE(backend);
  auto link = backend->connect_with(board.device, kLiveService, kLiveHostToKeyboard, {false, false, true});
  ASSERT_TRUE(link) << link.error().text();
  auto value = (*link)->read();
  ASSERT_TRUE(value) << value.error().text();
  EXPECT_EQ(*value, (Bytes{0x2A, 0x01}));
  // Once ReadValue is set to fail, the link's error names the characteristic path rather than
  // quoting BlueZ's message.
  bluez.configure(board.to_keyboard, {{"read_error", sdbus::Variant(std::string("Not permitted"))}});
  auto failed = (*link)->read();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "cannot read " + board.to_keyboard);
}

TEST(GattLinks, WithoutNotificationsRecvWaitsTheWholeTimeOut) {
  BluezMock bluez;
  auto board = add_live_board(bluez);
  // With a manual clock, recv's time-out only passes when the test moves the clock, so nothing
  // here sleeps for real.
  base::ManualClock clock;
  auto backend = BluezBackend::open(clock);
  ASSERT_TRUE(backend);
  // Both the acquired-socket write link and the plain D-Bus link to the host-to-keyboard
  // characteristic have no notifications. Each must wait out the time-out and return an empty
  // optional, not an error.
  for (LinkFlags flags : {LinkFlags{false, true, false}, LinkFlags{false, false, false}}) {
    auto link = backend->connect_with(board.device, kLiveService, kLiveHostToKeyboard, flags);
    ASSERT_TRUE(link) << link.error().text();
    // got starts as an error, so ASSERT_TRUE(got) also catches a closure that never ran.
    std::expected<std::optional<Bytes>, BleError> got = std::unexpected(BleError::platform("not run"));
    run_on_clock(clock, 5s, 1, [&] { got = (*link)->recv(5s); });
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
  }
}

TEST(DbusLink, RecvTimesOutOnTheClock) {
  BluezMock bluez;
  auto board = add_live_board(bluez);
  base::ManualClock clock;
  auto backend = BluezBackend::open(clock);
  ASSERT_TRUE(backend);
  auto link = backend->connect_with(board.device, kLiveService, kLiveKeyboardToHost, {true, false, false});
  ASSERT_TRUE(link) << link.error().text();
  std::expected<std::optional<Bytes>, BleError> got = std::unexpected(BleError::platform("not run"));
  // A notifying link with nothing queued also ends its 2s wait empty once the manual clock has
  // moved past it.
  run_on_clock(clock, 1s, 2, [&] { got = (*link)->recv(2s); });
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

// The keyboard model's traffic through the live link pair, as the HID worker drives it.
TEST(LiveLink, TheKeyboardTalksThroughBlueZ) {
  BluezMock bluez;
  auto board = add_live_board(bluez);
  // The simulated keyboard answers on the two characteristics. It is attached only after both
  // links are open and the backend is released.
  sim::BluezKeyboard kb(bluez, board.to_keyboard, board.to_host, sim::wireless_pellion());
  auto backend = BluezBackend::open();
  ASSERT_TRUE(backend);
  auto notify = backend->connect_with(board.device, kLiveService, kLiveKeyboardToHost, {true, false, false});
  auto write = backend->connect_with(board.device, kLiveService, kLiveHostToKeyboard, {false, true, false});
  ASSERT_TRUE(notify && write);
  backend.reset();
  kb.attach();
  // The worker owns the notify link and the write link from here on. The two optionals are left
  // moved-from.
  auto worker = core::spawn_hid_worker({std::move(*notify), std::move(*write)});
  ASSERT_TRUE(worker);
  auto next_message = [&] { return worker->recv_until(base::real_clock().now() + 10s); };
  // After attach, the keyboard's first two messages arrive as a Layout and then a ProtocolVersion,
  // before any key press.
  auto m = next_message();
  ASSERT_TRUE(m && std::holds_alternative<hid_proto::Layout>(*m));
  m = next_message();
  ASSERT_TRUE(m && std::holds_alternative<hid_proto::ProtocolVersion>(*m));
  kb.keyboard().press(1, 2);
  m = next_message();
  ASSERT_TRUE(m && std::holds_alternative<hid_proto::Key>(*m));
  // Sending command 4 makes the keyboard answer with a Layer message. The keyboard's own record
  // must then hold at least three packets, the last one starting with 4.
  worker->send(4, Bytes{1, 3});
  m = next_message();
  ASSERT_TRUE(m && std::holds_alternative<hid_proto::Layer>(*m));
  ASSERT_TRUE(kb.keyboard().wait_received([](const auto& r) { return r.size() >= 3; }));
  EXPECT_EQ(kb.keyboard().received().back()[0], 4);
  // The end handle is taken before stop(), then waited on for up to 10s to confirm the worker
  // finishes.
  auto end = worker->end();
  worker->stop();
  EXPECT_TRUE(end->wait(10s));
}

}  // namespace
}  // namespace dorn::ble
