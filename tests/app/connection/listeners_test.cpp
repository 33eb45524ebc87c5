// Who hears what the connection tells, and in which order: listeners that write down what they
// hear (stored in the reverse of their order, so the order is the one given, not the registry's),
// the page's events in between, and the features' own states after setup.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/connection/connection.h"
#include "app/connection/listeners.h"
#include "app/battery/battery.h"
#include "app/desktop/smart_layers.h"
#include "app/desktop/tray_menu.h"
#include "app/diagnostics/freeze.h"
#include "app/flash/radio.h"
#include "app/shell/setup.h"
#include "test_app.h"

namespace corvane {
namespace {

namespace ev = cvn::transport::event;
namespace dev = cvn::transport::device_event;

// The first name in a payload: the event's variant ({"Closed": ...} -> Closed).
std::string first_name(const std::string& payload) {
  // The name between the first pair of quotes; a payload without a quote (such as "null") comes
  // back whole. For {"Closed":{...}} open is 1 and the next quote is at 8, so substr(2, 6) gives
  // "Closed".
  auto open = payload.find('"');
  if (open == std::string::npos) return payload;
  return payload.substr(open + 1, payload.find('"', open + 1) - open - 1);
}

// What was heard, in order; the page's events are taken from the tap each time a listener hears.
struct Heard {
  base::Receiver<std::pair<std::string, std::string>> sent;
  std::vector<std::string> lines;

  // Moves every event sent so far into the lines as "page <event> <variant>", without waiting.
  void page() {
    while (auto e = sent.try_recv()) lines.push_back("page " + e->first + " " + first_name(e->second));
  }
  void note(std::string line) {
    // Pending page events go in first, so an event the page got before this listener heard shows
    // ahead of its line; this placement is what the tests check.
    page();
    lines.push_back(std::move(line));
  }
};

enum class Name { SmartLayers, Radio, Freeze, Battery, Tray };
// Indexed by Name's value, so it must keep Name's order.
constexpr const char* kNames[] = {"SmartLayers", "Radio", "Freeze", "Battery", "Tray"};

// One listener type per Name, so each can be emplaced as its own state and told apart in the
// lines.
template <Name L>
struct Writer final : ConnectionListener {
  using Provides = framework::Provides<ConnectionListener>;
  explicit Writer(Heard* heard) : heard(heard) {}
  void connection_closing(const framework::App&) override { note("closing"); }
  // The line is the variant name of the event's JSON followed by the keyboard's id, or "-" when
  // the news names no keyboard.
  void connection_event(const framework::App&, const SessionNews& news) override {
    note(first_name(base::json::dump_compact(base::json::to_json(news.event))) + " " +
         (news.keyboard ? *news.keyboard : std::string("-")));
  }
  void devices_changed(const framework::App&) override { note("devices"); }
  void note(const std::string& what) { heard->note(std::string(kNames[static_cast<int>(L)]) + " " + what); }
  Heard* heard;
};

struct HoldWriter final : DeviceHold {
  using Provides = framework::Provides<DeviceHold>;
  explicit HoldWriter(Heard* heard) : heard(heard) {}
  // Never holds devices; it only records each arrival it is told of.
  bool holds_devices() override { return false; }
  void device_arrived(const framework::App&, const DeviceInfo& device) override { heard->note("hold " + device.id); }
  Heard* heard;
};

DeviceInfo record(std::string id, std::optional<dorn::core::BootloaderKind> bootloader = std::nullopt) {
  DeviceInfo d;
  d.id = std::move(id);
  // A bootloader record gets only the bootloader kind and no model; any other is a Pellion.
  if (bootloader) d.kind.bootloader = static_cast<uint8_t>(*bootloader);
  else d.model = dorn::core::KeyboardModel::Pellion;
  return d;
}

struct Told {
  Told() {
    auto [tx, rx] = base::channel<std::pair<std::string, std::string>>();
    app.emplace<EventTap>(std::move(tx));
    heard.sent = std::move(rx);
    app.emplace<ConnectionState>();
    app.emplace<DeviceMap>();
    app.emplace<Writer<Name::Tray>>(&heard);
    app.emplace<Writer<Name::Battery>>(&heard);
    app.emplace<HoldWriter>(&heard);
    app.emplace<Writer<Name::Freeze>>(&heard);
    app.emplace<Writer<Name::Radio>>(&heard);
    app.emplace<Writer<Name::SmartLayers>>(&heard);
    // The page's listener sits between Freeze and Battery, so page events must appear at that
    // place in each list of lines.
    set_listener_order(app, {&app.state<Writer<Name::SmartLayers>>(), &app.state<Writer<Name::Radio>>(),
                             &app.state<Writer<Name::Freeze>>(), page_listener(), &app.state<Writer<Name::Battery>>(),
                             &app.state<Writer<Name::Tray>>()});
    (void)app.state<DeviceMap>().apply(dev::Connected{keyboard});
    auto state = app.state<ConnectionState>().inner.lock();
    state->current = ConnectionStatus{.device = keyboard, .status = ConnectionPhase::Ready};
    state->session_generation = 1;
  }
  void session_event(const ConnectionEvent& event) {
    (void)on_session_event(app, SessionTask{.name = "Pellion", .id = keyboard.id, .generation = 1}, event);
  }

  testing::TestApp t{std::nullopt, std::nullopt, false};
  framework::App app = t.app();
  Heard heard;
  DeviceInfo keyboard = record("usb:0");
};

TEST(ConnectionListeners, HearEachPieceOfNewsInTheirOrderWithThePageAtItsPlace) {
  // Lines of one piece of news: the first three listeners, the page's event, then Battery and
  // Tray.
  auto around_page = [](std::string what, std::string page) {
    return std::vector<std::string>{"SmartLayers " + what, "Radio " + what, "Freeze " + what, "page connection-event " + page,
                                    "Battery " + what, "Tray " + what};
  };
  // devices_changed reaches the five listeners with no page line among them; the page's
  // device-event comes earlier, with the change itself.
  auto devices = std::vector<std::string>{"SmartLayers devices", "Radio devices", "Freeze devices", "Battery devices",
                                          "Tray devices"};
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  struct Case {
    const char* name;
    std::function<void(Told&)> tell;
    std::vector<std::string> heard;
  };
  // A key press reaches only the page; a battery reading first updates the map (a device-event and
  // devices_changed) before the Telemetry news; closing is heard by every listener before the
  // Closed news.
  const Case cases[] = {
      {"a handshake of the session", [](Told& t) { t.session_event(Handshake{"L", "r", 1}); },
       around_page("Handshake usb:0", "Handshake")},
      {"a key goes to the page alone", [](Told& t) { t.session_event(ev::Key{3, true}); },
       {"page connection-event Key"}},
      {"a battery reading: the device map first, then the session's event",
       [](Told& t) { t.session_event(ev::Telemetry{std::nullopt, Battery{.keyboard = 50}}); },
       join({{"page device-event Connected"}, devices, around_page("Telemetry usb:0", "Telemetry")})},
      {"the connection closes: heard as closing while open, then as the end of the keyboard's session",
       [](Told& t) { close_connection(t.app, CloseReason{CloseReason::Kind::Requested, std::nullopt}); },
       join({{"SmartLayers closing", "Radio closing", "Freeze closing", "Battery closing", "Tray closing"},
             around_page("Closed usb:0", "Closed")})},
      {"an event of no keyboard's session", [](Told& t) { emit_connection_event(t.app, ev::Opened{t.keyboard}); },
       around_page("Opened -", "Opened")},
      {"an arrival: the page, the hold before the policy, then the device map's change",
       [](Told& t) {
         Sightings sightings;
         // A bootloader arrival: the hold hears it after the page and before the listeners'
         // devices_changed.
         handle_device_event(t.app, sightings, dev::Connected{record("usb:5", dorn::core::BootloaderKind::Stm32Dfu)});
       },
       join({{"page device-event Connected", "hold usb:5"}, devices})},
      {"a departure: no hold", [](Told& t) {
         Sightings sightings;
         handle_device_event(t.app, sightings, dev::Disconnected{"usb:7"});
       },
       join({{"page device-event Disconnected"}, devices})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Told per case, so no case's news leaks into another's lines.
    Told told;
    c.tell(told);
    // Collects page events sent after the last listener heard, such as a key press that no
    // listener hears.
    told.heard.page();
    EXPECT_EQ(told.heard.lines, c.heard);
  }
}

// Each feature listens from its own setup step on, in the order setup gives; the flash run is the
// devices' hold.
TEST(ConnectionListeners, AreTheFeaturesStatesAfterSetup) {
  testing::TestApp t{std::nullopt, std::nullopt, false};
  auto app = t.app();
  // setup registers the features and decides their order, with Recorder in the place Battery had
  // above.
  ASSERT_TRUE(setup(app));
  EXPECT_EQ(connection_listeners(app),
            (std::vector<ConnectionListener*>{&app.state<SmartLayerState>(), &app.state<RadioState>(),
                                              &app.state<FreezeState>(), page_listener(), &app.state<Recorder>(),
                                              &app.state<TrayState>()}));
  // Exactly one state provides DeviceHold after setup.
  EXPECT_EQ(app.provided<DeviceHold>().size(), 1u);
}

// An order that leaves a listener or the page out, or names one twice, is a programming error.
TEST(ConnectionListenersDeathTest, AnOrderNamesEveryListenerOnce) {
  // gtest's threadsafe style re-executes the test binary for each death check instead of forking
  // the running process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Told told;
  auto& radio = told.app.state<Writer<Name::Radio>>();
  auto& tray = told.app.state<Writer<Name::Tray>>();
  // The first order leaves four listeners out; the second has six entries, the full count, yet
  // names Radio twice and Tray three times, so a count alone does not pass.
  EXPECT_DEATH(set_listener_order(told.app, {&radio, page_listener()}), "the listener order must name every listener");
  EXPECT_DEATH(set_listener_order(told.app, {&radio, &radio, &tray, page_listener(), &tray, &tray}),
               "the listener order must name every listener");
}

}  // namespace
}  // namespace corvane
