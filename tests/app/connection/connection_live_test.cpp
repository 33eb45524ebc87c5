// The live connection against virtual keyboards: on the test bed's hidraw nodes through the real
// hidapi (this binary runs under umockdev), behind a Bluetooth link for a Wireless Pellion's other
// side, and over BlueZ's stand-in on a private bus. Retry delays and the sessions' own waits run on
// a manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <latch>

#include "app/battery/battery.h"
#include "app/connection/connection.h"
#include "app/desktop/smart_layers.h"
#include "app/diagnostics/freeze.h"
#include "app/flash/flash.h"
#include "app/flash/radio.h"
#include "app/common/settings.h"
#include "app/vexa/vexa.h"
#include "app/vexa/vexa_service.h"
#include "cvn/cloud/key_icons.h"
#include "cvn/transport/ble_watch.h"
#include "framework/runtime.h"
#include "sim/bluez_keyboard.h"
#include "sim/fake_service.h"
#include "sim/gatt_keyboard.h"
#include "sim/hidraw_keyboard.h"
#include "plugged_record.h"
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
  static auto* tb = new sim::Testbed();
  return *tb;
}
sim::HidrawKeyboard& plug(sim::KeyboardSpec spec) {
  static uint8_t port = 0;
  ++port;
  return *new sim::HidrawKeyboard(bed(), std::move(spec), sim::UsbSpec{.devnum = uint8_t(port + 1), .ports = {port}});
}

// A clock whose every sleep lasts exactly until its deadline: the attempt's retry delays run
// through at once and can be read off it.
class SteppingClock final : public base::Clock {
 public:
  base::SteadyTime now() const override { return now_; }
  base::WallTime wall() const override { return base::WallTime{}; }
  void sleep_until(base::SteadyTime deadline) override { now_ = std::max(now_, deadline); }

 protected:
  void wait_once(std::unique_lock<std::mutex>&, std::condition_variable&, base::SteadyTime deadline) override {
    now_ = std::max(now_, deadline);
  }

 private:
  base::SteadyTime now_{};
};

struct Live {
  Live() {
    app.emplace<ConnectionState>();
    connection().clock = &clock;
    app.emplace<DeviceMap>();
    app.emplace<FreezeState>();
    app.emplace<SmartLayerState>();
    app.emplace<FlashRun>();
    app.emplace<SettingsStore>(t.config_dir() / "settings.json", Settings{});
    auto [tx, rx] = base::channel<Sent>();
    app.emplace<EventTap>(std::move(tx));
    sent = std::move(rx);
  }
  ~Live() { stop_live_session(connection(), base::real_clock()); }

  ConnectionState& connection() { return app.state<ConnectionState>(); }

  // A local radio feed whose latest release is `version`; a keyboard's radio report is then checked.
  void radio_feed(std::string version) {
    feed = sim::FakeService::start();
    feed->on("GET", "/update/norvik/io-norvik-wireless-pellion/pellion2/0.0.0",
             sim::HttpReply::json(base::json::Json{{"version", version}, {"notes", nullptr},
                                                   {"url", "https://files.test/r.nrvb"}, {"signature", "c2ln"}}
                                      .dump()));
    app.emplace<RadioState>();
    app.state<RadioState>().feed = feed->origin() + "/update/norvik";
    *app.state<RadioState>().inner.lock() = RadioFields{};
  }

  DeviceInfo usb_record(std::string id, sim::HidrawKeyboard& kb, dorn::core::KeyboardModel model) {
    return testing::plugged_record(std::move(id), kb, model);
  }
  // A device event as the loops hand it on.
  void device_event(DeviceEvent e) { handle_device_event(app, sightings, e); }

  // The next event of that name whose payload contains `part` (others are kept in `seen`).
  std::string next(std::string_view name, std::string_view part = "") {
    for (;;) {
      auto e = sent.recv_for(wait);
      if (!e) {
        ADD_FAILURE() << "no " << name << " with " << part;
        return {};
      }
      seen.push_back(*e);
      if (e->first == name && e->second.find(part) != std::string::npos) return e->second;
    }
  }
  // Each of the events (name, part of the payload), in whatever order they come: for events that
  // two threads send, such as the session's end and the device event of the same unplug.
  void next_each(std::initializer_list<std::pair<std::string_view, std::string_view>> wanted) {
    const size_t from = seen.size();
    const auto arrived = [&](const std::pair<std::string_view, std::string_view>& w) {
      return std::any_of(seen.begin() + static_cast<std::ptrdiff_t>(from), seen.end(), [&](const Sent& e) {
        return e.first == w.first && e.second.find(w.second) != std::string::npos;
      });
    };
    while (!std::all_of(wanted.begin(), wanted.end(), arrived)) {
      auto e = sent.recv_for(wait);
      if (!e) {
        for (const auto& w : wanted)
          if (!arrived(w)) ADD_FAILURE() << "no " << w.first << " with " << w.second;
        return;
      }
      seen.push_back(*e);
    }
  }
  // Events already sent (without waiting), added to `seen`.
  void drain() {
    while (auto e = sent.try_recv()) seen.push_back(*e);
  }
  size_t count_seen(std::string_view name, std::string_view part) {
    size_t n = 0;
    for (auto& [event, payload] : seen) n += event == name && payload.find(part) != std::string::npos;
    return n;
  }

  std::unique_ptr<sim::FakeService> feed;  // outlives the application's checks
  testing::TestApp t;
  framework::App app = t.app();
  // Kept to the end of the process, as the keyboards are: a session let go may still read it.
  base::ManualClock& clock = *new base::ManualClock();
  base::Receiver<Sent> sent;
  std::vector<Sent> seen;
  Sightings sightings;
  std::chrono::seconds wait{5};  // for one event
};

std::string status_of(const framework::App& app) {
  auto r = testing::invoke(app, "get_connection", "{}").get();
  EXPECT_TRUE(r.ok) << r.json;
  return r.json;
}

TEST(LiveConnection, UsbKeyboardFromPlugToUnplug) {
  Live l;
  auto& kb = plug(sim::pellion());
  l.device_event(dev::Connected{l.usb_record("usb:0", kb, dorn::core::KeyboardModel::Pellion)});
  EXPECT_NE(l.next("device-event").find(R"({"Connected":{"id":"usb:0","model":"Pellion")"), std::string::npos);

  auto seq = testing::last_seq();
  auto reply = testing::invoke(l.app, "connect_device", R"({"id":"usb:0"})").get();
  ASSERT_TRUE(reply.ok) << reply.json;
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
  l.device_event(dev::Disconnected{"usb:0"});
  // The session's end and the device event race, as their log lines below do.
  l.next_each({{"connection-event", R"({"Closed":{"reason":"DeviceLost"}})"}, {"device-event", R"({"Disconnected":"usb:0"})"}});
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

// A battery recording of the connected keyboard ends with its live session: the cable is pulled,
// the session closes, and the recorder stops for "Keyboard disconnected".
TEST(LiveConnection, ItsCloseEndsABatteryRecording) {
  Live l;
  ASSERT_TRUE(setup_battery(l.app));
  static auto* slots = new base::ManualClock();  // the recorder's: no reading is due in this test
  l.app.state<Recorder>().clock = slots;
  auto& kb = plug(sim::wireless_pellion());
  l.device_event(dev::Connected{l.usb_record("usb:0", kb, dorn::core::KeyboardModel::WirelessPellion)});
  ASSERT_TRUE(testing::invoke(l.app, "connect_device", R"({"id":"usb:0"})").get().ok);
  l.next("connection-event", "Handshake");
  auto started = testing::invoke(l.app, "battery_start", "{}").get();
  ASSERT_TRUE(started.ok) << started.json;
  l.next("battery-recorder", R"("recording":true)");

  kb.unplug();
  l.next("connection-event", R"({"Closed":{"reason":"DeviceLost"}})");
  const std::string stopped = l.next("battery-recorder", R"("recording":false)");
  EXPECT_NE(stopped.find(R"("error":"Keyboard disconnected")"), std::string::npos) << stopped;
  EXPECT_TRUE(l.app.state<Recorder>().thread.lock()->worker.end().wait(5s));
}

// The Wireless Pellion reports radio firmware 2.1.0; over the cable the offer can be written at once.
TEST(LiveConnection, ARadioReportOnTheCableIsCheckedAgainstTheFeed) {
  Live l;
  l.radio_feed("2.2.0");
  auto& kb = plug(sim::wireless_pellion());
  l.device_event(dev::Connected{l.usb_record("usb:0", kb, dorn::core::KeyboardModel::WirelessPellion)});
  ASSERT_TRUE(testing::invoke(l.app, "connect_device", R"({"id":"usb:0"})").get().ok);
  EXPECT_EQ(l.next("radio-offer"), R"({"device_id":"usb:0","version":"2.2.0","notes":null,"needs_cable":false})");
}

TEST(LiveConnection, UnknownIdChangesNothing) {
  Live l;
  uint64_t attempt = l.connection().inner.lock()->attempt;
  auto reply = testing::invoke(l.app, "connect_device", R"({"id":"usb:7"})").get();
  EXPECT_EQ(reply.json,
            R"({"status":"Disconnected","device":null,"handshake":null,"layer":null,"error":"DeviceNotFound","trrs":null})");
  EXPECT_EQ(l.connection().inner.lock()->attempt, attempt);
  auto gone = testing::invoke(l.app, "disconnect_device", "{}").get();
  EXPECT_EQ(gone.json,
            R"({"status":"Disconnected","device":null,"handshake":null,"layer":null,"error":null,"trrs":null})");
  l.drain();
  EXPECT_EQ(l.count_seen("connection-event", ""), 0u);
}

// A page of key pictures waits on a service that never answers, as on a network that drops
// packets: pictures the cache does not hold, or cached pictures (answered from the cache) whose
// refreshes wait. Connect answers all the same, a cached picture asked for later still comes from
// the cache, and the pictures come once the service answers.
TEST(LiveConnection, ConnectAnswersWhileAPageOfKeyPicturesWaitsOnTheNetwork) {
  constexpr int kPage = 40;
  const auto name = [](int i) { return fmt::format("k{}", i); };
  const auto ask = [&](const framework::App& app, int i) {
    return testing::invoke(app, "get_key_icon", fmt::format(R"({{"icon":"{}","theme":"dark"}})", name(i)));
  };
  const std::string from_cache = R"("<svg>old</svg>")", from_service = R"("<svg>new</svg>")";
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "refreshes of cached pictures" : "fetches of pictures not cached");
    const int pictures = cached ? kPage + 1 : kPage;  // the page, and with a cache one picture asked for later
    Live l;
    auto service = sim::FakeService::start();
    for (int i = 0; i < pictures; ++i) {
      sim::HttpReply held = sim::HttpReply::text("<svg>new</svg>", 200, "image/svg+xml");
      held.hold_head = true;
      service->on("GET", fmt::format("/{}-dark.svg", name(i)), held);
      if (cached) testing::write(cvn::cloud::icon_cache_path(l.t.cache_dir(), name(i), "dark"), "<svg>old</svg>");
    }
    // The service calls' time-outs never come: the fetches wait until the service answers.
    static auto* no_timeouts = new base::ManualClock();
    l.app.emplace<VexaService>(VexaService{.origins = {.assets = service->origin()}, .clock = no_timeouts});
    l.app.emplace<Cache>(l.t.cache_dir());
    auto [updated_tx, updated] = base::channel<std::string>();
    l.app.listen([tx = updated_tx](std::string_view event, const std::string& payload) {
      if (event == "key-icon-updated") tx.send(payload);
    });
    auto& kb = plug(sim::pellion());
    l.device_event(dev::Connected{l.usb_record("usb:0", kb, dorn::core::KeyboardModel::Pellion)});

    std::vector<testing::Reply> page;
    for (int i = 0; i < kPage; ++i) page.push_back(ask(l.app, i));
    if (cached) {
      for (auto& picture : page) ASSERT_EQ(picture.get().json, from_cache);
    }
    ASSERT_TRUE(service->wait_for_requests(1));

    auto connected = testing::invoke(l.app, "connect_device", R"({"id":"usb:0"})").get();
    EXPECT_TRUE(connected.json.starts_with(R"({"status":"Connecting","device":{"id":"usb:0")")) << connected.json;
    l.next("connection-event", "Handshake");
    // The rest wait their turns on the network lane; refreshes take one of its threads.
    EXPECT_LE(service->request_count(), cached ? 1u : framework::kNetworkLaneThreads);
    if (cached) {
      EXPECT_EQ(ask(l.app, kPage).get().json, from_cache);
    }

    service->release();
    if (cached) {
      for (int i = 0; i < pictures; ++i) {
        auto update = updated.recv_for(l.wait);
        ASSERT_TRUE(update.has_value()) << "refresh " << i << " never ended";
        EXPECT_NE(update->find(R"("svg":"<svg>new</svg>")"), std::string::npos) << *update;
      }
    } else {
      for (auto& picture : page) EXPECT_EQ(picture.get().json, from_service);
    }
    EXPECT_EQ(service->request_count(), size_t(pictures));
  }
}

// The system refuses the first `refusals` opens; the opens that follow are the real ones.
TEST(LiveConnection, RefusedAccessIsRetriedOnSchedule) {
  for (int refusals : {3, 5}) {
    SCOPED_TRACE(refusals);
    Live l;
    auto& kb = plug(sim::pellion());
    l.device_event(dev::Connected{l.usb_record("usb:0", kb, dorn::core::KeyboardModel::Pellion)});
    SteppingClock stepping;
    l.connection().clock = &stepping;
    const auto start = stepping.now();
    std::vector<std::chrono::milliseconds> opens;
    auto tries = std::make_shared<int>(0);
    l.connection().connector_for = [&, tries](const DeviceInfo& d, base::Clock&) -> Connector {
      Connector real = usb_connector(d, l.clock);  // the session's own waits stay on the manual clock
      return [&, real, tries]() -> std::expected<LiveSession, ConnectionError> {
        opens.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(stepping.now() - start));
        if (++*tries <= refusals) return std::unexpected(ConnectionError{EK::AccessDenied, "HID error: Permission denied"});
        return real();
      };
    };
    auto seq = testing::last_seq();
    ConnectionStatus status = connect_to_device(l.app, "usb:0");

    const size_t expected_opens = refusals == 5 ? 5 : 4;
    const std::vector<std::chrono::milliseconds> schedule{0ms, 100ms, 300ms, 700ms, 1500ms};
    EXPECT_EQ(opens, std::vector(schedule.begin(), schedule.begin() + expected_opens));
    size_t warnings = 0;
    for (auto& e : testing::entries_since(seq, "corvane::keyboard"))
      warnings += e.message == "The system refused access to Pellion. Trying again.";
    EXPECT_EQ(warnings, 1u);
    l.drain();
    if (refusals == 5) {
      EXPECT_EQ(status.status, ConnectionPhase::Disconnected);
      EXPECT_EQ(status.error, (ConnectionError{EK::AccessDenied, "HID error: Permission denied"}));
      EXPECT_TRUE(l.connection().inner.lock()->failed.contains("usb:0"));
      EXPECT_EQ(l.count_seen("connection-event", "Opened"), 1u);
      EXPECT_EQ(l.count_seen("connection-event", R"({"Closed":{"reason":{"Failed":{"AccessDenied")"), 1u);
      EXPECT_EQ(testing::entries_since(seq, "corvane::keyboard").back().message, "Couldn't connect to Pellion");
    } else {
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
  l.device_event(dev::Connected{l.usb_record("usb:0", first, dorn::core::KeyboardModel::Pellion)});
  l.device_event(dev::Connected{l.usb_record("usb:1", second, dorn::core::KeyboardModel::Quarrender)});
  std::latch entered(1), go_on(1);
  l.connection().connector_for = [&](const DeviceInfo& d, base::Clock& clock) -> Connector {
    Connector real = usb_connector(d, clock);
    if (d.id != "usb:0") return real;
    return [&, real]() {
      entered.count_down();
      go_on.wait();
      return real();
    };
  };
  auto slow = std::async(std::launch::async, [&] { return connect_to_device(l.app, "usb:0"); });
  entered.wait();
  ConnectionStatus fast = connect_to_device(l.app, "usb:1");
  EXPECT_EQ(fast.device->id, "usb:1");
  go_on.count_down();
  ConnectionStatus late = slow.get();
  EXPECT_EQ(late.device->id, "usb:1") << "the stale attempt answers the state as it is";
  l.drain();
  EXPECT_EQ(l.count_seen("connection-event", R"({"Opened":{"id":"usb:1")"), 1u);
  EXPECT_EQ(l.count_seen("connection-event", R"({"Opened":{"id":"usb:0")"), 0u);
  EXPECT_EQ(l.connection().inner.lock()->session->device().id, "usb:1");
}

// A Wireless Pellion on the cable and, as its twin, over Bluetooth.
struct Wireless : Live {
  Wireless() {
    ble.id = "ble:0";
    ble.model = dorn::core::KeyboardModel::WirelessPellion;
    ble.friendly_name = "Wireless Pellion";
    ble.transport = Transport::Ble;
    ble.presence = Presence::Nearby;
    ble.bond = "0123456789abcdef0123456789abcdef";
    connection().connector_for = [this](const DeviceInfo& d, base::Clock& clock) -> Connector {
      if (d.transport == Transport::Usb) return usb_connector(d, clock);
      return [this, d, &clock]() -> std::expected<LiveSession, ConnectionError> {
        auto hid = dorn::core::spawn_hid_worker(gatt.link());
        if (!hid) return std::unexpected(ConnectionError{EK::Transport, hid.error().text()});
        auto s = cvn::transport::start_session(d, cvn::transport::pellion_profile(), std::move(*hid), clock);
        if (!s) return std::unexpected(s.error());
        return std::move(*s);
      };
    };
  }
  void connect_cable() {
    device_event(dev::Connected{usb_record("usb:0", kb, dorn::core::KeyboardModel::WirelessPellion)});
    device_event(dev::Connected{ble});
    auto reply = testing::invoke(app, "connect_device", R"({"id":"ble:0"})").get();
    EXPECT_TRUE(reply.json.find(R"("device":{"id":"usb:0")") != std::string::npos) << "the cable is preferred";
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
  w.ble.presence = Presence::Paired;
  w.connect_cable();
  w.kb.unplug();
  w.device_event(dev::Disconnected{"usb:0"});
  w.next("connection-event", R"({"Closed":{"reason":"DeviceLost"}})");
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
  l.app.state<SettingsStore>().set_pinned(PinKey{sim::pellion().pid, "pl-1", std::nullopt});
  l.app.state<FlashRun>().inner.lock()->hold = FlashHold{"usb:9", std::nullopt, std::nullopt, true};
  auto& kb = plug(sim::pellion());
  l.device_event(dev::Connected{l.usb_record("usb:0", kb, dorn::core::KeyboardModel::Pellion)});
  EXPECT_EQ(l.connection().inner.lock()->deferred, std::set<DeviceId>{"usb:0"});
  l.drain();
  EXPECT_EQ(l.count_seen("connection-event", ""), 0u);
  l.app.state<FlashRun>().inner.lock()->hold.reset();
  flush_deferred_arrivals(l.app);
  l.next("connection-event", R"({"Opened":{"id":"usb:0")");
  l.next("connection-event", "Handshake");
  EXPECT_TRUE(l.connection().inner.lock()->deferred.empty());
}

// A Wireless Pellion on BlueZ's stand-in, its board registered as "ble:0" the way the Bluetooth
// watch registers it. Its keyboard starts talking once the host holds the write socket (`attach`).
struct BlueZBoard {
  explicit BlueZBoard(Live& l, sim::LiveBoardSpec spec = {})
      : live(l), board(sim::add_live_board(bluez, std::move(spec))),
        kb(bluez, board.to_keyboard, board.to_host, sim::wireless_pellion()) {
    live.wait = 30s;  // BlueZ's stand-in is a Python process
    auto boards = std::make_shared<cvn::transport::BleBoardRegistry>();
    boards->write()->emplace("ble:0", board.device);
    live.app.emplace<BoardRegistry>(boards);
  }
  // The session ends before BlueZ does.
  ~BlueZBoard() { stop_live_session(live.connection(), base::real_clock()); }
  DeviceInfo record(Presence presence) const {
    return DeviceInfo{.id = "ble:0", .model = dorn::core::KeyboardModel::WirelessPellion, .friendly_name = "Pellion L",
                      .transport = Transport::Ble, .presence = presence,
                      .bond = cvn::transport::bond_key("E4:1A:2C:3D:4E:5F")};
  }

  Live& live;
  sim::BluezMock bluez;
  sim::LiveBoard board;
  sim::BluezKeyboard kb;
};

TEST(LiveConnection, WirelessPellionOverBluetooth) {
  Live l;
  l.radio_feed("2.2.0");
  BlueZBoard b(l);
  l.device_event(dev::Connected{b.record(Presence::Connected)});
  auto seq = testing::last_seq();
  auto reply = testing::invoke(l.app, "connect_device", R"({"id":"ble:0"})").get();
  ASSERT_TRUE(reply.ok) << reply.json;
  EXPECT_TRUE(reply.json.starts_with(R"({"status":"Connecting","device":{"id":"ble:0")")) << reply.json;
  l.next("connection-event", R"({"Opened":{"id":"ble:0")");
  b.kb.attach();
  EXPECT_EQ(l.next("connection-event", "Handshake"),
            R"({"Handshake":{"layout_id":"wpel","revision_id":"rev-e","protocol_version":null}})");
  b.kb.keyboard().press(4, 4);
  EXPECT_EQ(l.next("connection-event", "Key"), R"({"Key":{"index":23,"pressed":true}})");
  auto status = status_of(l.app);
  EXPECT_TRUE(status.starts_with(R"({"status":"Ready","device":{"id":"ble:0")")) << status;
  std::vector<std::string> lines;
  for (auto& e : testing::entries_since(seq, "corvane::keyboard")) lines.push_back(e.message);
  EXPECT_EQ(lines, (std::vector<std::string>{"Connecting to Wireless Pellion over Bluetooth",
                                             "Connected to Wireless Pellion over Bluetooth"}));
  // Bundles are written over the cable only.
  EXPECT_EQ(l.next("radio-offer"), R"({"device_id":"ble:0","version":"2.2.0","notes":null,"needs_cable":true})");
}

// The cable of a Wireless Pellion connected on USB is pulled; its Bluetooth side is on BlueZ.
struct CableAndBlueZ : Live {
  explicit CableAndBlueZ(Presence twin) {
    device_event(dev::Connected{usb_record("usb:0", cable, dorn::core::KeyboardModel::WirelessPellion)});
    device_event(dev::Connected{ble.record(twin)});
    auto reply = testing::invoke(app, "connect_device", R"({"id":"ble:0"})").get();
    EXPECT_TRUE(reply.json.find(R"("device":{"id":"usb:0")") != std::string::npos) << "the cable is preferred";
    next("connection-event", "Handshake");
    cable.unplug();
    device_event(dev::Disconnected{"usb:0"});
  }
  sim::HidrawKeyboard& cable = plug(sim::wireless_pellion());
  BlueZBoard ble{*this};
};

TEST(LiveConnection, CablePulledMovesOntoBlueZWhenTheTwinIsNearby) {
  CableAndBlueZ w(Presence::Nearby);
  w.next("connection-event", R"({"Moved":{"id":"ble:0")");
  w.ble.kb.attach();
  w.next("connection-event", "Handshake");  // the Bluetooth session's own
  auto status = status_of(w.app);
  EXPECT_TRUE(status.starts_with(R"({"status":"Ready","device":{"id":"ble:0")")) << status;
  w.drain();
  EXPECT_EQ(w.count_seen("connection-event", "Closed"), 0u);
}

TEST(LiveConnection, CablePulledWhileOnlyPairedConnectsOverBlueZInRange) {
  CableAndBlueZ w(Presence::Paired);
  w.next("connection-event", R"({"Closed":{"reason":"DeviceLost"}})");
  w.device_event(dev::Connected{w.ble.record(Presence::Nearby)});
  w.next("connection-event", R"({"Opened":{"id":"ble:0")");
  w.ble.kb.attach();
  w.next("connection-event", "Handshake");
  w.drain();
  EXPECT_EQ(w.count_seen("connection-event", "Moved"), 0u);
}

// The Bluetooth connector's answers, each from what BlueZ shows (or the lack of it).
TEST(BluetoothConnector, AnswersAsTheBluetoothLayerFindsTheBoard) {
  const DeviceInfo wireless{.id = "ble:0", .model = dorn::core::KeyboardModel::WirelessPellion, .transport = Transport::Ble};
  DeviceInfo on_cable = wireless;
  on_cable.transport = Transport::Usb;
  DeviceInfo other = wireless;
  other.model = dorn::core::KeyboardModel::Pellion;
  DeviceInfo bootloader = wireless;
  bootloader.kind.bootloader = 1;
  enum class Bus { None, BlueZ };
  struct Case {
    std::string name;
    DeviceInfo device;
    Bus bus;
    std::vector<sim::LiveBoardSpec> boards;
    std::string key;  // "" is the first board's path
    ConnectionError want;
  };
  const sim::LiveBoardSpec left{.name = "Pellion L"};
  const sim::LiveBoardSpec right{.address = "E4:1A:2C:3D:4E:60", .name = "Pellion R"};
  const Case cases[] = {
      {"a cable keyboard", on_cable, Bus::None, {}, "", {EK::Wireless, {}}},
      {"another model", other, Bus::None, {}, "", {EK::Wireless, {}}},
      {"a bootloader", bootloader, Bus::None, {}, "", {EK::Unsupported, {}}},
      {"no system bus", wireless, Bus::None, {}, "", {EK::Transport, "no Bluetooth adapter"}},
      {"no such board", wireless, Bus::BlueZ, {left}, "/org/bluez/hci0/dev_00_11_22_33_44_55", {EK::DeviceNotFound, {}}},
      {"two boards match",
       wireless,
       Bus::BlueZ,
       {left, right},
       "pellion",
       {EK::Transport, "more than one board matches: Wireless Pellion Pellion L, Wireless Pellion Pellion R"}},
      {"not bonded",
       wireless,
       Bus::BlueZ,
       {{.paired = false}},
       "",
       {EK::Transport, "Wireless Pellion Pellion L is not bonded to this machine"}},
      {"firmware without the live service", wireless, Bus::BlueZ, {{.live_service = false}}, "",
       {EK::WirelessFirmware, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<sim::BluezMock> bluez;
    if (c.bus == Bus::None) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-system-bus", 1);
    else bluez.emplace();
    std::string key = c.key;
    std::optional<std::string> adapter;
    for (auto spec : c.boards) {
      spec.adapter = adapter;
      auto added = sim::add_live_board(*bluez, spec);
      adapter = added.adapter;
      if (key.empty()) key = added.device;
    }
    auto got = ble_connector(c.device, key, base::real_clock())();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
  }
  // BlueZ absent from its bus: the scan's own failure.
  sim::BluezMock bus_only(false);
  auto got = ble_connector(wireless, "/org/bluez/hci0/dev_E4_1A_2C_3D_4E_5F", base::real_clock())();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, EK::Transport);
  EXPECT_FALSE(got.error().text.empty());
}

TEST(PinnedKeyboard, ReconcileAddsTheOtherSideOnce) {
  struct Case {
    std::string name;
    std::optional<PinKey> pinned;
    std::optional<PinKey> after;  // what the settings hold afterwards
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
    DeviceInfo usb{.id = "usb:0", .model = dorn::core::KeyboardModel::WirelessPellion, .pid = 0x1978, .serial = "wp-1/x"};
    DeviceInfo ble{.id = "ble:0", .model = dorn::core::KeyboardModel::WirelessPellion, .transport = Transport::Ble,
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
  ASSERT_TRUE(start_device_monitor(l.app));
  const auto at_start = l.app.state<DeviceMap>().snapshot();
  ASSERT_EQ(at_start.size(), 1u);
  EXPECT_EQ(at_start[0].model, dorn::core::KeyboardModel::Pellion);

  plug(sim::quarrender());
  const std::string arrival = l.next("device-event", R"("model":"Quarrender")");
  EXPECT_TRUE(arrival.starts_with(R"({"Connected":{"id":"usb:1")")) << arrival;
  EXPECT_EQ(l.count_seen("device-event", ""), 1u);  // none for the keyboard attached before
  std::vector<std::pair<std::string, std::optional<std::string>>> lines;
  for (auto& e : testing::entries_since(seq, "corvane::keyboard")) lines.emplace_back(e.message, e.device);
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                       {"Quarrender plugged in on USB", "usb:1"}}));
  exit_device(l.app, base::real_clock());
}


// The Bluetooth watch's arrivals go through the cable's handling: held while a flash holds the
// devices, then the pinned board connected over BlueZ when the hold ends.
TEST(DeviceWatchStart, BluetoothArrivalHeldByAFlashConnectsWhenTheHoldEnds) {
  Live l;
  l.wait = 30s;  // the watch polls BlueZ's stand-in, a Python process
  bed();
  sim::BluezMock bluez;
  l.app.state<FlashRun>().inner.lock()->hold = FlashHold{"usb:9", std::nullopt, std::nullopt, true};
  l.app.state<SettingsStore>().set_pinned(PinKey{0, "", cvn::transport::bond_key("E4:1A:2C:3D:4E:5F")});
  ASSERT_TRUE(start_device_monitor(l.app));

  auto pinned = sim::add_live_board(bluez);
  sim::BluezKeyboard kb(bluez, pinned.to_keyboard, pinned.to_host, sim::wireless_pellion());
  l.next("device-event", R"({"Connected":{"id":"ble:0")");
  // The loop takes one event at a time: once the next board is announced, the first one's policy
  // has run.
  (void)sim::add_live_board(bluez, {.adapter = pinned.adapter, .address = "E4:1A:2C:3D:4E:60", .name = "Pellion R"});
  l.next("device-event", R"({"Connected":{"id":"ble:1")");
  EXPECT_TRUE(l.connection().inner.lock()->deferred.contains("ble:0"));
  l.drain();
  EXPECT_EQ(l.count_seen("connection-event", ""), 0u);

  l.app.state<FlashRun>().inner.lock()->hold.reset();
  flush_deferred_arrivals(l.app);
  l.next("connection-event", R"({"Opened":{"id":"ble:0")");
  kb.attach();
  l.next("connection-event", "Handshake");
  stop_live_session(l.connection(), base::real_clock());
  exit_device(l.app, base::real_clock());
}

// The page tells an arrival from a battery change by the id it already holds: a change re-sends the
// record under the same id, once per change, with the new battery.
TEST(LiveConnection, ABatteryChangeResendsTheRecordUnderItsIdOncePerChange) {
  Live l;
  auto& kb = plug(sim::pellion());
  l.device_event(dev::Connected{l.usb_record("usb:0", kb, dorn::core::KeyboardModel::Pellion)});
  l.next("device-event", R"("id":"usb:0")");
  Battery battery;
  battery.left = 40;
  set_battery(l.app, "usb:0", battery);
  set_battery(l.app, "usb:0", battery);
  battery.left = 39;
  set_battery(l.app, "usb:0", battery);
  l.drain();
  EXPECT_EQ(l.count_seen("device-event", R"({"Connected":{"id":"usb:0")"), 3u);
  EXPECT_EQ(l.count_seen("device-event", R"("left":40,)"), 1u);
  EXPECT_EQ(l.count_seen("device-event", R"("left":39,)"), 1u);
  EXPECT_EQ(l.count_seen("device-event", "Disconnected"), 0u);
}

}  // namespace
}  // namespace corvane
