// The live connection against virtual keyboards: on the test bed's hidraw nodes through the real
// hidapi (this binary runs under umockdev), and behind a Bluetooth link for a Wireless Pellion's
// other side. Retry delays and the sessions' own waits run on a manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <latch>

#include "app/connection.h"
#include "app/flash.h"
#include "app/freeze.h"
#include "app/settings.h"
#include "app/smart_layers.h"
#include "sim/gatt_keyboard.h"
#include "sim/hidraw_keyboard.h"
#include "test_app.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace dev = cvn::transport::device_event;
using EK = ConnectionError::Kind;

using Sent = std::pair<std::string, std::string>;

// One test bed for the process, and keyboards kept to its end: a HID worker that a stopped session
// let go may still be reading its node when the test is over.
sim::Testbed& bed() {
  // Allocated on first call and never deleted, so it is not destroyed at exit as a static object
  // would be.
  static auto* tb = new sim::Testbed();
  return *tb;
}
sim::HidrawKeyboard& plug(sim::KeyboardSpec spec) {
  // Each plug takes the next port p and bus device number p + 1: the first keyboard gets port 1
  // and devnum 2, the second port 2 and devnum 3.
  static uint8_t port = 0;
  ++port;
  // Left allocated for the same reason as the test bed.
  return *new sim::HidrawKeyboard(bed(), std::move(spec), sim::UsbSpec{.devnum = uint8_t(port + 1), .ports = {port}});
}

// A clock whose every sleep lasts exactly until its deadline: the attempt's retry delays run
// through at once and can be read off it.
class SteppingClock final : public base::Clock {
 public:
  base::SteadyTime now() const override { return now_; }
  base::WallTime wall() const override { return base::WallTime{}; }
  // Sleeping only moves time forward; max keeps now_ unchanged when the deadline has already
  // passed.
  void sleep_until(base::SteadyTime deadline) override { now_ = std::max(now_, deadline); }

 protected:
  // Timed waits never block on the condition variable: they end at the deadline just as sleeps do.
  void wait_once(std::unique_lock<std::mutex>&, std::condition_variable&, base::SteadyTime deadline) override {
    now_ = std::max(now_, deadline);
  }

 private:
  base::SteadyTime now_{};
};

struct Live {
  Live() {
    // Only the states the connection paths read are registered, without the app's full setup; the
    // manual clock is installed before any attempt can start.
    app.emplace<ConnectionState>();
    connection().clock = &clock;
    app.emplace<DeviceMap>();
    app.emplace<FreezeState>();
    app.emplace<SmartLayerState>();
    app.emplace<FlashRun>();
    // Settings live in the test's own config directory.
    app.emplace<SettingsStore>(t.config_dir() / "settings.json", Settings{});
    auto [tx, rx] = base::channel<Sent>();
    app.emplace<EventTap>(std::move(tx));
    sent = std::move(rx);
  }
  // Stops any session still running, using the real clock rather than the manual one.
  ~Live() { stop_live_session(connection(), base::real_clock()); }

  ConnectionState& connection() { return app.state<ConnectionState>(); }

  // A USB record built from the simulated keyboard's name, serial, vendor and product ids and
  // system name.
  DeviceInfo usb_record(std::string id, sim::HidrawKeyboard& kb, KeyboardModel model) {
    DeviceInfo d;
    d.id = std::move(id);
    d.model = model;
    d.friendly_name = kb.keyboard().spec().name;
    d.vid = kb.usb().vid;
    d.pid = kb.usb().pid;
    d.serial = kb.keyboard().spec().serial;
    d.port = kb.usb().sysname();
    return d;
  }
  // A device event as the loops hand it on.
  void device_event(DeviceEvent e) { handle_device_event(app, sightings, e); }

  // The next event of that name whose payload contains `part` (others are kept in `seen`).
  std::string next(std::string_view name, std::string_view part = "") {
    // Waits up to 5 seconds per event; every event received, matching or not, goes into seen, so
    // later count_seen calls include the ones skipped here. A timeout records a failure and
    // returns an empty string.
    for (;;) {
      auto e = sent.recv_for(5s);
      if (!e) {
        ADD_FAILURE() << "no " << name << " with " << part;
        return {};
      }
      seen.push_back(*e);
      if (e->first == name && e->second.find(part) != std::string::npos) return e->second;
    }
  }
  // Events already sent (without waiting), added to `seen`.
  void drain() {
    while (auto e = sent.try_recv()) seen.push_back(*e);
  }
  size_t count_seen(std::string_view name, std::string_view part) {
    size_t n = 0;
    // A true comparison adds 1, a false one 0.
    for (auto& [event, payload] : seen) n += event == name && payload.find(part) != std::string::npos;
    return n;
  }

  testing::TestApp t;
  framework::App app = t.app();
  // Kept to the end of the process, as the keyboards are: a session let go may still read it.
  base::ManualClock& clock = *new base::ManualClock();
  base::Receiver<Sent> sent;
  std::vector<Sent> seen;
  Sightings sightings;
};

std::string status_of(const framework::App& app) {
  // Asks for the status through the get_connection command and returns its JSON reply.
  auto r = testing::invoke(app, "get_connection", "{}").get();
  EXPECT_TRUE(r.ok) << r.json;
  return r.json;
}

TEST(LiveConnection, UsbKeyboardFromPlugToUnplug) {
  Live l;
  auto& kb = plug(sim::pellion());
  // The arrival is fed in by hand before connect_device, so the id is known when the request
  // comes.
  l.device_event(dev::Connected{l.usb_record("usb:0", kb, KeyboardModel::Pellion)});
  EXPECT_NE(l.next("device-event").find(R"({"Connected":{"id":"usb:0","model":"Pellion")"), std::string::npos);

  // Log lines are counted from here, after the arrival's own line.
  auto seq = testing::last_seq();
  auto reply = testing::invoke(l.app, "connect_device", R"({"id":"usb:0"})").get();
  ASSERT_TRUE(reply.ok) << reply.json;
  // The reply comes at once in the Connecting phase; Opened and the handshake arrive later as
  // events.
  EXPECT_TRUE(reply.json.starts_with(R"({"status":"Connecting","device":{"id":"usb:0")")) << reply.json;
  l.next("connection-event", R"({"Opened":{"id":"usb:0")");
  EXPECT_EQ(l.next("connection-event", "Handshake"),
            R"({"Handshake":{"layout_id":"pel","revision_id":"rev-d","protocol_version":null}})");
  kb.keyboard().layer(2);
  l.next("connection-event", R"({"LayerChanged":2})");
  kb.keyboard().press(4, 4);
  EXPECT_EQ(l.next("connection-event", "Key"), R"({"Key":{"index":23,"pressed":true}})");
  EXPECT_TRUE(status_of(l.app).starts_with(R"({"status":"Ready")"));

  kb.unplug();
  // The unplug is reported by hand, while the session on its own side closes with DeviceLost.
  l.device_event(dev::Disconnected{"usb:0"});
  l.next("connection-event", R"({"Closed":{"reason":"DeviceLost"}})");
  l.next("device-event", R"({"Disconnected":"usb:0"})");
  auto status = status_of(l.app);
  EXPECT_TRUE(status.starts_with(R"({"status":"Disconnected")")) << status;

  std::vector<std::string> lines;
  for (auto& e : testing::entries_since(seq, "corvane::keyboard")) lines.push_back(e.message);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Connecting to Pellion on USB");
  EXPECT_EQ(lines[1], "Connected to Pellion on USB");
  // The session's end and the device event race; each is logged once.
  std::sort(lines.begin() + 2, lines.end());
  EXPECT_EQ(lines[2], "Lost the connection to Pellion");
  EXPECT_EQ(lines[3], "Pellion unplugged");
}

TEST(LiveConnection, UnknownIdChangesNothing) {
  Live l;
  // The attempt counter must stay the same, so an unknown id starts no attempt and the reply
  // carries DeviceNotFound.
  uint64_t attempt = l.connection().inner.lock()->attempt;
  auto reply = testing::invoke(l.app, "connect_device", R"({"id":"usb:7"})").get();
  EXPECT_EQ(reply.json,
            R"({"status":"Disconnected","device":null,"handshake":null,"layer":null,"error":"DeviceNotFound","trrs":null})");
  EXPECT_EQ(l.connection().inner.lock()->attempt, attempt);
  // Disconnecting with nothing connected answers a Disconnected status with the earlier error
  // cleared.
  auto gone = testing::invoke(l.app, "disconnect_device", "{}").get();
  EXPECT_EQ(gone.json,
            R"({"status":"Disconnected","device":null,"handshake":null,"layer":null,"error":null,"trrs":null})");
  l.drain();
  EXPECT_EQ(l.count_seen("connection-event", ""), 0u);
}

// The system refuses the first `refusals` opens; the opens that follow are the real ones.
TEST(LiveConnection, RefusedAccessIsRetriedOnSchedule) {
  // With 3 refusals the fourth open succeeds; with 5 every open is refused and no sixth is made.
  for (int refusals : {3, 5}) {
    SCOPED_TRACE(refusals);
    Live l;
    auto& kb = plug(sim::pellion());
    l.device_event(dev::Connected{l.usb_record("usb:0", kb, KeyboardModel::Pellion)});
    // Retry delays run on the stepping clock so each open's time can be read; the session itself
    // keeps the manual clock.
    SteppingClock stepping;
    l.connection().clock = &stepping;
    const auto start = stepping.now();
    std::vector<std::chrono::milliseconds> opens;
    // Shared so the count survives every copy of the connector.
    auto tries = std::make_shared<int>(0);
    l.connection().connector_for = [&, tries](const DeviceInfo& d, base::Clock&) -> Connector {
      Connector real = usb_connector(d, l.clock);  // the session's own waits stay on the manual clock
      return [&, real, tries]() -> std::expected<LiveSession, ConnectionError> {
        // Each open records its time since the start on the stepping clock.
        opens.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(stepping.now() - start));
        if (++*tries <= refusals) return std::unexpected(ConnectionError{EK::AccessDenied, "HID error: Permission denied"});
        return real();
      };
    };
    auto seq = testing::last_seq();
    ConnectionStatus status = connect_to_device(l.app, "usb:0");

    const size_t expected_opens = refusals == 5 ? 5 : 4;
    // Delays between opens double: 100, 200, 400 and 800 ms, so the opens fall at 0, 100, 300, 700
    // and 1500 ms.
    const std::vector<std::chrono::milliseconds> schedule{0ms, 100ms, 300ms, 700ms, 1500ms};
    EXPECT_EQ(opens, std::vector(schedule.begin(), schedule.begin() + expected_opens));
    size_t warnings = 0;
    for (auto& e : testing::entries_since(seq, "corvane::keyboard"))
      warnings += e.message == "The system refused access to Pellion. Trying again.";
    // A single warning however many refusals follow.
    EXPECT_EQ(warnings, 1u);
    l.drain();
    // After five refusals the attempt gives up: Disconnected with the last error, the id in the
    // failed set, one Opened and one failed Closed event, and a closing log line.
    if (refusals == 5) {
      EXPECT_EQ(status.status, ConnectionPhase::Disconnected);
      EXPECT_EQ(status.error, (ConnectionError{EK::AccessDenied, "HID error: Permission denied"}));
      EXPECT_TRUE(l.connection().inner.lock()->failed.contains("usb:0"));
      EXPECT_EQ(l.count_seen("connection-event", "Opened"), 1u);
      EXPECT_EQ(l.count_seen("connection-event", R"({"Closed":{"reason":{"Failed":{"AccessDenied")"), 1u);
      EXPECT_EQ(testing::entries_since(seq, "corvane::keyboard").back().message, "Couldn't connect to Pellion");
    } else {
      // After three refusals the fourth open succeeded and the status is still Connecting, with
      // two Opened events and no Closed.
      EXPECT_EQ(status.status, ConnectionPhase::Connecting);
      EXPECT_EQ(l.count_seen("connection-event", "Opened"), 2u);
      EXPECT_EQ(l.count_seen("connection-event", "Closed"), 0u);
    }
  }
}

TEST(LiveConnection, OfTwoQuickConnectsOnlyTheSecondInstalls) {
  Live l;
  auto& first = plug(sim::pellion());
  auto& second = plug(sim::quarrender());
  l.device_event(dev::Connected{l.usb_record("usb:0", first, KeyboardModel::Pellion)});
  l.device_event(dev::Connected{l.usb_record("usb:1", second, KeyboardModel::Quarrender)});
  // entered tells that the slow open has begun; go_on holds it until the fast connect is over.
  std::latch entered(1), go_on(1);
  l.connection().connector_for = [&](const DeviceInfo& d, base::Clock& clock) -> Connector {
    Connector real = usb_connector(d, clock);
    // Only usb:0's open is slowed; usb:1 gets the real connector.
    if (d.id != "usb:0") return real;
    return [&, real]() {
      entered.count_down();
      go_on.wait();
      return real();
    };
  };
  auto slow = std::async(std::launch::async, [&] { return connect_to_device(l.app, "usb:0"); });
  // The second connect starts only once the first is inside its open, so the first is the older
  // attempt.
  entered.wait();
  ConnectionStatus fast = connect_to_device(l.app, "usb:1");
  EXPECT_EQ(fast.device->id, "usb:1");
  go_on.count_down();
  ConnectionStatus late = slow.get();
  EXPECT_EQ(late.device->id, "usb:1") << "the stale attempt answers the state as it is";
  l.drain();
  // Only usb:1 was opened; the attempt for usb:0 installed nothing and sent no Opened.
  EXPECT_EQ(l.count_seen("connection-event", R"({"Opened":{"id":"usb:1")"), 1u);
  EXPECT_EQ(l.count_seen("connection-event", R"({"Opened":{"id":"usb:0")"), 0u);
  EXPECT_EQ(l.connection().inner.lock()->session->device().id, "usb:1");
}

// A Wireless Pellion on the cable and, as its twin, over Bluetooth.
struct Wireless : Live {
  Wireless() {
    // The Bluetooth twin's record, Nearby unless a test changes its presence before connecting.
    ble.id = "ble:0";
    ble.model = KeyboardModel::WirelessPellion;
    ble.friendly_name = "Wireless Pellion";
    ble.transport = Transport::Ble;
    ble.presence = Presence::Nearby;
    ble.bond = "0123456789abcdef0123456789abcdef";
    // Cable devices use the real USB connector; Bluetooth ones run a session over the simulated
    // GATT keyboard's link.
    connection().connector_for = [this](const DeviceInfo& d, base::Clock& clock) -> Connector {
      if (d.transport == Transport::Usb) return usb_connector(d, clock);
      return [this, d, &clock]() -> std::expected<LiveSession, ConnectionError> {
        auto hid = cvn::transport::spawn_hid_worker(gatt.link());
        // A failed worker start becomes a Transport error carrying the worker's error text.
        if (!hid) return std::unexpected(ConnectionError{EK::Transport, hid.error().text()});
        auto s = cvn::transport::start_session(d, cvn::transport::pellion_profile(), std::move(*hid), clock);
        if (!s) return std::unexpected(s.error());
        return std::move(*s);
      };
    };
  }
  void connect_cable() {
    // Both sides are listed before the request, so the connection can choose between them.
    device_event(dev::Connected{usb_record("usb:0", kb, KeyboardModel::WirelessPellion)});
    device_event(dev::Connected{ble});
    auto reply = testing::invoke(app, "connect_device", R"({"id":"ble:0"})").get();
    EXPECT_TRUE(reply.json.find(R"("device":{"id":"usb:0")") != std::string::npos) << "the cable is preferred";
    // Waits for the session's handshake so tests start from a connected keyboard.
    next("connection-event", "Handshake");
  }
  sim::HidrawKeyboard& kb = plug(sim::wireless_pellion());
  sim::GattKeyboard& gatt = *new sim::GattKeyboard(sim::wireless_pellion());  // kept, as the keyboards are
  DeviceInfo ble;
};

TEST(LiveConnection, CablePulledWhileTheTwinIsNearbyMovesTheConnection) {
  Wireless w;
  w.connect_cable();
  auto seq = testing::last_seq();
  // Pulling the cable while the twin is Nearby: the test expects Moved to ble:0, the Bluetooth
  // handshake and Ready, with no Closed in between.
  w.kb.unplug();
  w.device_event(dev::Disconnected{"usb:0"});
  w.next("connection-event", R"({"Moved":{"id":"ble:0")");
  w.next("connection-event", "Handshake");  // the Bluetooth session's own
  auto status = status_of(w.app);
  EXPECT_TRUE(status.starts_with(R"({"status":"Ready","device":{"id":"ble:0")")) << status;
  w.drain();
  EXPECT_EQ(w.count_seen("connection-event", "Closed"), 0u);
  bool moved_line = false;
  for (auto& e : testing::entries_since(seq, "corvane::keyboard"))
    moved_line |= e.message == "Connection moved to Wireless Pellion over Bluetooth";
  EXPECT_TRUE(moved_line);
}

TEST(LiveConnection, CablePulledWhileTheTwinIsOnlyPairedClosesAndWaitsForIt) {
  Wireless w;
  // Only Paired, not Nearby, so there is nothing to move to at the moment the cable goes.
  w.ble.presence = Presence::Paired;
  w.connect_cable();
  w.kb.unplug();
  w.device_event(dev::Disconnected{"usb:0"});
  w.next("connection-event", R"({"Closed":{"reason":"DeviceLost"}})");
  // The twin's id is kept as pending_twin; its Nearby arrival then opens a new session instead of
  // a move.
  EXPECT_EQ(w.connection().inner.lock()->pending_twin, "ble:0");
  DeviceInfo in_range = w.ble;
  in_range.presence = Presence::Nearby;
  w.device_event(dev::Connected{in_range});
  w.next("connection-event", R"({"Opened":{"id":"ble:0")");
  w.next("connection-event", "Handshake");
  w.drain();
  EXPECT_EQ(w.count_seen("connection-event", "Moved"), 0u);
}

TEST(LiveConnection, PinnedArrivalDuringAFlashConnectsWhenTheHoldEnds) {
  Live l;
  // A pin is set for Pellion's product id and a flash hold on another device is active; the
  // Pellion's arrival is expected to be deferred rather than connected.
  l.app.state<SettingsStore>().set_pinned(PinKey{sim::pellion().pid, "pl-1", std::nullopt});
  l.app.state<FlashRun>().inner.lock()->hold = FlashHold{"usb:9", std::nullopt, std::nullopt, true};
  auto& kb = plug(sim::pellion());
  l.device_event(dev::Connected{l.usb_record("usb:0", kb, KeyboardModel::Pellion)});
  EXPECT_EQ(l.connection().inner.lock()->deferred, std::set<DeviceId>{"usb:0"});
  l.drain();
  EXPECT_EQ(l.count_seen("connection-event", ""), 0u);
  // The hold is cleared by hand, and flush_deferred_arrivals then connects the deferred keyboard
  // and empties the set.
  l.app.state<FlashRun>().inner.lock()->hold.reset();
  flush_deferred_arrivals(l.app);
  l.next("connection-event", R"({"Opened":{"id":"usb:0")");
  l.next("connection-event", "Handshake");
  EXPECT_TRUE(l.connection().inner.lock()->deferred.empty());
}

// A pin given by either side gains the other side's key once both sides are listed; a full pin or
// another keyboard's pin is left alone.
TEST(PinnedKeyboard, ReconcileAddsTheOtherSideOnce) {
  struct Case {
    std::string name;
    std::optional<PinKey> pinned;
    std::optional<PinKey> after;  // what the settings hold afterwards
    // Number of pinned events expected: one when the settings changed, none otherwise.
    size_t pinned_events;
  };
  const std::string bond = "0123456789abcdef0123456789abcdef";
  const Case cases[] = {
      {"nothing pinned", std::nullopt, std::nullopt, 0},
      {"cable side pinned", PinKey{0x1978, "wp-1", std::nullopt}, PinKey{0x1978, "wp-1", bond}, 1},
      {"bond pinned", PinKey{0, "", bond}, PinKey{0x1978, "wp-1", bond}, 1},
      {"both known", PinKey{0x1978, "wp-1", bond}, PinKey{0x1978, "wp-1", bond}, 0},
      {"another keyboard", PinKey{0x1977, "pl-1", std::nullopt}, PinKey{0x1977, "pl-1", std::nullopt}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Live l;
    l.app.state<SettingsStore>().set_pinned(c.pinned);
    l.app.state<FlashRun>().inner.lock()->hold = FlashHold{"usb:9", std::nullopt, std::nullopt, true};  // nothing connects here
    // The cable side's serial is "wp-1/x" while the pins name "wp-1", and the cases expect them to
    // match.
    DeviceInfo usb{.id = "usb:0", .model = KeyboardModel::WirelessPellion, .pid = 0x1978, .serial = "wp-1/x"};
    DeviceInfo ble{.id = "ble:0", .model = KeyboardModel::WirelessPellion, .transport = Transport::Ble,
                   .presence = Presence::Nearby, .bond = bond};
    l.device_event(dev::Connected{usb});
    l.device_event(dev::Connected{ble});
    l.device_event(dev::Connected{ble});  // a later event changes nothing more
    EXPECT_EQ(l.app.state<SettingsStore>().pinned(), c.after);
    l.drain();
    EXPECT_EQ(l.count_seen("pinned", ""), c.pinned_events);
  }
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// The device layer started over a keyboard attached already: it is listed at once without a word;
// one plugged in afterwards is announced.
TEST(DeviceWatchStart, AttachedBeforeTheStartIsListedSilently) {
  Live l;
  l.app.state<FlashRun>().inner.lock()->hold = FlashHold{"usb:9", std::nullopt, std::nullopt, true};  // nothing connects here
  plug(sim::pellion());
  const auto seq = testing::last_seq();
  // The monitor's start lists the keyboard already attached; the test expects no device-event and
  // no log line for it.
  ASSERT_TRUE(start_device_monitor(l.app));
  const auto at_start = l.app.state<DeviceMap>().snapshot();
  ASSERT_EQ(at_start.size(), 1u);
  EXPECT_EQ(at_start[0].model, KeyboardModel::Pellion);

  plug(sim::quarrender());
  // The keyboard plugged in after the start is announced with an event and one log line naming its
  // id.
  const std::string arrival = l.next("device-event", R"("model":"Quarrender")");
  EXPECT_TRUE(arrival.starts_with(R"({"Connected":{"id":"usb:1")")) << arrival;
  EXPECT_EQ(l.count_seen("device-event", ""), 1u);  // none for the keyboard attached before
  std::vector<std::pair<std::string, std::optional<std::string>>> lines;
  for (auto& e : testing::entries_since(seq, "corvane::keyboard")) lines.emplace_back(e.message, e.device);
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                       {"Quarrender plugged in on USB", "usb:1"}}));
  // Ends the device layer the test started, using the real clock.
  exit_device(l.app, base::real_clock());
}

}  // namespace
}  // namespace corvane
