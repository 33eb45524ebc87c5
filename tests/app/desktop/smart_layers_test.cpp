// Smart layers on a live keyboard: a Wireless Pellion model behind its Bluetooth link is the
// connection's open session (its waits on the rig's manual clock), the focused application is
// written into AppWatch or reported by a focus-watch backend (a stand-in, or X11 on Xvfb with
// openbox and xterm), and the layer requests are read from what the keyboard received.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/connection/connection.h"
#include "app/desktop/appwatch.h"
#include "app/desktop/smart_layers.h"
#include "app/diagnostics/freeze.h"
#include "app/common/events.h"
#include "app/shell/exit.h"
#include "app/common/settings.h"
#include "cvn/cloud/layout_cache.h"
#include "desktop_tree.h"
#include "sim/session_rig.h"
#include "test_app.h"
#include "x_session.h"

namespace corvane {
namespace {

namespace ev = cvn::transport::event;
using Sent = std::pair<std::string, std::string>;
using Switch = std::pair<int, int>;  // (1 on / 0 off, layer) of one layer request

constexpr std::string_view kTerminal = "org.gnome.Terminal";
constexpr std::string_view kFirefox = "org.mozilla.firefox";
constexpr std::string_view kBack = "Smart layers: back to the keyboard's own layer";

SmartLayerLink link_of(std::string_view app, uint8_t layer) { return SmartLayerLink{layer, std::string(app), std::nullopt}; }

std::unique_ptr<sim::SessionRig> pellion_rig() {
  auto rig = std::make_unique<sim::SessionRig>(sim::wireless_pellion(), dorn::core::KeyboardModel::WirelessPellion,
                                               std::function<void(sim::Keyboard&)>{}, sim::SessionRig::Link::Bluetooth);
  rig->expect<ev::FreezeRecord>();  // the session's own reads at its start are over
  rig->settle();
  return rig;
}

struct SmartKeyboard {
  SmartKeyboard() {
    app.emplace<ConnectionState>();
    app.emplace<FreezeState>();
    Settings settings;
    settings.smart_layers.enabled = true;
    // Two links for each browser and terminal: the first decides. Layer 0 is the keyboard's own.
    settings.smart_layers.links = {link_of(kTerminal, 2), link_of(kFirefox, 3), link_of(kTerminal, 5),
                                   link_of("org.example.Zero", 0), link_of(kFirefox, 6)};
    app.emplace<SettingsStore>(t.config_dir() / "settings.json", settings);
    app.emplace<AppWatch>(decltype(AppWatch::apps){}, Tracking{TrackingActive{"X11"}});
    app.emplace<cvn::cloud::PrivateLayouts>();
    setup_smart_layers(app);
    auto [tx, rx] = base::channel<Sent>();
    app.emplace<EventTap>(std::move(tx));
    sent = std::move(rx);
  }
  ~SmartKeyboard() { stop_live_session(app.state<ConnectionState>(), base::real_clock()); }

  // The rig's session becomes the connection's, which then reports its handshake.
  void connect(sim::SessionRig& r) {
    rig = &r;
    received = r.kb().received().size();
    uint64_t generation = 0;
    {
      auto c = app.state<ConnectionState>().inner.lock();
      c->session = r.take_session();
      c->current = ConnectionStatus{.device = DeviceInfo{.id = "ble:0", .friendly_name = "Wireless Pellion"},
                                    .status = ConnectionPhase::Connecting};
      generation = c->session_generation;
    }
    session_event(Handshake{"wpel", "rev-e", 6}, generation);
  }
  void session_event(ConnectionEvent e, std::optional<uint64_t> generation = std::nullopt) {
    task.generation = generation.value_or(task.generation);
    on_session_event(app, task, e);
  }
  // The focused application changed (the watch passes on changes only).
  void focus(std::optional<std::string_view> id) {
    {
      auto& watch = app.state<AppWatch>();
      std::unique_lock lock(watch.focused.mutex);
      watch.focused.id = id ? std::optional<std::string>(*id) : std::nullopt;
    }
    apply_smart_layers(app, false);
  }
  void command(std::string name, std::string args) {
    auto reply = testing::invoke(app, name, args).get();
    ASSERT_TRUE(reply.ok) << reply.json;
  }
  // The layer requests the keyboard received since the last look, once the session has passed them on.
  std::vector<Switch> switches(bool settle = true) {
    if (settle) rig->settle();
    std::vector<Switch> out;
    const auto all = rig->kb().received();
    for (size_t i = received; i < all.size(); ++i)
      if (all[i][0] == 4) out.emplace_back(all[i][1], all[i][2]);
    received = all.size();
    return out;
  }
  size_t received_switches() { return rig->requests(4); }
  std::optional<SmartLayerOverride> held() { return app.state<SmartLayerState>().pending.get(); }
  uint64_t generation() { return app.state<ConnectionState>().inner.lock()->session_generation; }
  // Waits until the page heard that `id` has the focus: the watch's task has handed it to smart
  // layers by then (a bounded wait for the task, not a measurement).
  void await_active_app(std::optional<std::string_view> id) {
    const std::string want = R"({"ActiveChanged":)" + (id ? "\"" + std::string(*id) + "\"" : "null") + "}";
    while (auto e = sent.recv_for(std::chrono::seconds(10)))
      if (e->first == "active-app" && e->second == want) return;
    ADD_FAILURE() << "the page never heard " << want;
  }
  std::vector<std::string> sent_since(std::string_view name) {
    std::vector<std::string> out;
    while (auto e = sent.try_recv())
      if (e->first == name) out.push_back(e->second);
    return out;
  }

  testing::TestApp t;
  framework::App app = t.app();
  base::Receiver<Sent> sent;
  SessionTask task{.name = "Wireless Pellion", .id = "ble:0", .transport = Transport::Ble};
  sim::SessionRig* rig = nullptr;
  size_t received = 0;
};

std::vector<std::string> smart_messages(uint64_t seq) {
  std::vector<std::string> out;
  for (const auto& e : testing::entries_since(seq, "corvane::keyboard")) {
    if (!e.message.starts_with("Smart layers")) continue;
    EXPECT_EQ(e.level, base::LogLevel::Info);
    EXPECT_EQ(e.device, std::nullopt);
    EXPECT_EQ(e.detail, std::nullopt);
    out.push_back(e.message);
  }
  return out;
}

std::string layer_for(int layer, std::string_view app) { return fmt::format("Smart layers: layer {} for {}", layer, app); }

TEST(SmartLayers, FollowTheFocusOnALiveKeyboard) {
  // The rigs outlive the connection that holds their sessions.
  auto first = pellion_rig();
  auto second = pellion_rig();
  SmartKeyboard k;
  // No keyboard: focus changes and commands leave the keyboard and the override alone.
  {
    const auto seq = testing::last_seq();
    k.focus(kTerminal);
    k.command("set_smart_layers_enabled", R"({"enabled":true})");
    EXPECT_EQ(first->kb().count_received(4), 0u);
    EXPECT_EQ(k.held(), std::nullopt);
    EXPECT_TRUE(smart_messages(seq).empty());
  }

  struct Step {
    std::string name;
    std::function<void()> act;
    std::vector<Switch> switches;
    std::vector<std::string> logged;  // the smart layers' activity-log entries
    std::optional<int> held;          // the override's layer, for the live session
  };
  auto focus = [&](std::optional<std::string_view> id) { return [&k, id] { k.focus(id); }; };
  auto set_private = [&](bool on) {
    return [&k, on] {
      {
        auto ids = k.app.state<cvn::cloud::PrivateLayouts>().ids.lock();
        on ? (void)ids->insert("wpel") : (void)ids->erase("wpel");
      }
      apply_smart_layers(k.app, false);  // as the layout command does when the set changed
    };
  };
  const Step steps[] = {
      {"the handshake switches the focused application's layer on", [&] { k.connect(*first); }, {{1, 2}},
       {layer_for(2, kTerminal)}, 2},
      {"another linked application: off, then on", focus(kFirefox), {{0, 2}, {1, 3}}, {layer_for(3, kFirefox)}, 3},
      {"the id differs in letter case only", focus("ORG.MOZILLA.FIREFOX"), {{0, 3}}, {std::string(kBack)}, {}},
      {"no layer on and none wanted", focus(std::nullopt), {}, {}, {}},
      {"linked again", focus(kFirefox), {{1, 3}}, {layer_for(3, kFirefox)}, 3},
      {"a link to layer 0", focus("org.example.Zero"), {{0, 3}}, {std::string(kBack)}, {}},
      {"back to the linked one", focus(kFirefox), {{1, 3}}, {layer_for(3, kFirefox)}, 3},
      {"the keyboard's trigger re-sends the layer", [&] { k.session_event(ev::SmartLayerTrigger{}); }, {{1, 3}}, {}, 3},
      {"an unchanged layer is not sent again", [&] { apply_smart_layers(k.app, false); }, {}, {}, 3},
      {"turned off", [&] { k.command("set_smart_layers_enabled", R"({"enabled":false})"); }, {{0, 3}},
       {std::string(kBack)}, {}},
      {"the trigger while off", [&] { k.session_event(ev::SmartLayerTrigger{}); }, {}, {}, {}},
      {"turned on", [&] { k.command("set_smart_layers_enabled", R"({"enabled":true})"); }, {{1, 3}},
       {layer_for(3, kFirefox)}, 3},
      {"the keyboard turns it off", [&] { k.session_event(ev::SmartLayerToggle{}); }, {{0, 3}},
       {"Smart layers turned off from the keyboard", std::string(kBack)}, {}},
      {"the keyboard turns it on", [&] { k.session_event(ev::SmartLayerToggle{}); }, {{1, 3}},
       {"Smart layers turned on from the keyboard", layer_for(3, kFirefox)}, 3},
      {"the focused application linked to another layer",
       [&] { k.command("link_smart_layer", R"({"layer":7,"app":"org.mozilla.firefox","name":null})"); }, {{0, 3}, {1, 7}},
       {layer_for(7, kFirefox)}, 7},
      {"another application linked anew", [&] { k.command("link_smart_layer", R"({"layer":4,"app":"org.gnome.Terminal"})"); },
       {}, {}, 7},
      {"the focused application unlinked", [&] { k.command("unlink_smart_layer", R"({"app":"org.mozilla.firefox"})"); },
       {{0, 7}}, {std::string(kBack)}, {}},
      {"its first link decides", focus(kTerminal), {{1, 4}}, {layer_for(4, kTerminal)}, 4},
      {"the keyboard's layout turns private", set_private(true), {{0, 4}}, {std::string(kBack)}, {}},
      {"no layer for a private layout", [&] { k.session_event(ev::SmartLayerTrigger{}); }, {}, {}, {}},
      {"no longer private", set_private(false), {{1, 4}}, {layer_for(4, kTerminal)}, 4},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const auto seq = testing::last_seq();
    s.act();
    EXPECT_EQ(k.switches(), s.switches);
    EXPECT_EQ(smart_messages(seq), s.logged);
    const auto held = k.held();
    EXPECT_EQ(held.has_value(), s.held.has_value());
    if (held && s.held) {
      EXPECT_EQ(held->layer, *s.held);
      EXPECT_EQ(held->generation, k.generation());
    }
  }
  // The page heard each toggle from the keyboard; both browser links went with the unlink.
  EXPECT_EQ(k.sent_since("smart-layers"),
            (std::vector<std::string>{
                R"({"enabled":false,"links":[{"layer":2,"app":"org.gnome.Terminal"},{"layer":3,"app":"org.mozilla.firefox"},{"layer":5,"app":"org.gnome.Terminal"},{"layer":0,"app":"org.example.Zero"},{"layer":6,"app":"org.mozilla.firefox"}]})",
                R"({"enabled":true,"links":[{"layer":2,"app":"org.gnome.Terminal"},{"layer":3,"app":"org.mozilla.firefox"},{"layer":5,"app":"org.gnome.Terminal"},{"layer":0,"app":"org.example.Zero"},{"layer":6,"app":"org.mozilla.firefox"}]})"}));
  EXPECT_EQ(k.app.state<SettingsStore>().smart_layers().links,
            (std::vector<SmartLayerLink>{link_of(kTerminal, 4), link_of(kTerminal, 5), link_of("org.example.Zero", 0)}));

  // Closing the connection gives the keyboard its own layer back before the session goes.
  {
    const auto seq = testing::last_seq();
    const size_t before = k.received_switches();
    close_connection(k.app, CloseReason{CloseReason::Kind::Requested, std::nullopt});
    EXPECT_TRUE(first->wait_requests(4, before + 1));
    EXPECT_EQ(k.switches(false), (std::vector<Switch>{{0, 4}}));
    EXPECT_EQ(k.held(), std::nullopt);
    EXPECT_TRUE(smart_messages(seq).empty());
  }
  // The next session starts afresh; the program's exit releases its layer too.
  {
    const auto seq = testing::last_seq();
    k.connect(*second);
    EXPECT_EQ(k.switches(), (std::vector<Switch>{{1, 4}}));
    EXPECT_EQ(smart_messages(seq), std::vector<std::string>{layer_for(4, kTerminal)});
    const size_t before = k.received_switches();
    handle_exit(k.app, base::real_clock());
    EXPECT_TRUE(second->wait_requests(4, before + 1));
    EXPECT_EQ(k.switches(false), (std::vector<Switch>{{0, 4}}));
    EXPECT_EQ(k.held(), std::nullopt);
  }
}

// An override of an earlier session is never switched off on this one: it is only replaced.
TEST(SmartLayers, AnEarlierSessionsLayerIsLeftAlone) {
  auto rig = pellion_rig();
  SmartKeyboard k;
  k.connect(*rig);  // nothing focused: nothing on
  EXPECT_EQ(k.switches(), std::vector<Switch>{});
  const SmartLayerOverride stale{k.generation() + 7, 9};
  *k.app.state<SmartLayerState>().pending.lock() = stale;
  struct Step {
    std::string name;
    std::function<void()> act;
    std::vector<Switch> switches;
    std::optional<SmartLayerOverride> held;
  };
  const Step steps[] = {
      {"nothing wanted", [&] { k.focus("org.example.Unlinked"); }, {}, stale},
      {"the trigger", [&] { k.session_event(ev::SmartLayerTrigger{}); }, {}, stale},
      {"a linked application replaces it", [&] { k.focus(kFirefox); }, {{1, 3}}, SmartLayerOverride{k.generation(), 3}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    EXPECT_EQ(k.switches(), s.switches);
    const auto held = k.held();
    ASSERT_EQ(held.has_value(), s.held.has_value());
    if (held) {
      EXPECT_EQ(std::pair(held->generation, held->layer), std::pair(s.held->generation, s.held->layer));
    }
  }
  // Released without a request once it belongs to another session.
  *k.app.state<SmartLayerState>().pending.lock() = stale;
  release_smart_layer(k.app);
  EXPECT_EQ(k.switches(), std::vector<Switch>{});
  EXPECT_EQ(k.held(), std::nullopt);
}

// The focus watch in front of smart layers: a stand-in backend reports through the watch's sink, and
// the watch's task runs on a manual clock. "No window" gives the keyboard its own layer back only
// once no window followed it within the burst a window manager makes when the focus moves.
TEST(SmartLayers, FollowTheFocusWatch) {
  auto rig = pellion_rig();
  SmartKeyboard k;
  appwatch_test::DesktopTree tree;
  static base::ManualClock& clock = *new base::ManualClock;  // the watch's task may outlive the test
  std::optional<cvn::appwatch::WatchSink> sink;
  const WatchBackend backends[] = {{"x11", "X11", Backend::X11, [&](cvn::appwatch::WatchSink s) -> std::expected<void, std::string> {
                                      sink = std::move(s);
                                      return {};
                                    }}};
  start_appwatch(k.app, AppWatchStart{.sources = tree.sources(), .backends = backends, .clock = &clock});
  ASSERT_TRUE(sink);
  k.connect(*rig);
  ASSERT_EQ(k.switches(), std::vector<Switch>{});

  struct Step {
    std::string name;
    std::function<void()> act;
    std::optional<std::string_view> heard;  // what the page hears once the task is done
    std::vector<Switch> switches;
    std::vector<std::string> logged;
  };
  const Step steps[] = {
      {"a linked window", [&] { sink->set_focus({"term", std::string(kTerminal)}); }, kTerminal, {{1, 2}},
       {layer_for(2, kTerminal)}},
      {"no window, then another linked one in the same burst",
       [&] {
         sink->publish_focus(std::nullopt);
         sink->set_focus({std::string(kFirefox)});
       },
       kFirefox, {{0, 2}, {1, 3}}, {layer_for(3, kFirefox)}},
      {"no window for the whole burst",
       [&] {
         sink->publish_focus(std::nullopt);
         ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(10)));
         clock.advance(std::chrono::milliseconds(150));
       },
       std::nullopt, {{0, 3}}, {std::string(kBack)}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const auto seq = testing::last_seq();
    s.act();
    k.await_active_app(s.heard);
    EXPECT_EQ(k.switches(), s.switches);
    EXPECT_EQ(smart_messages(seq), s.logged);
  }
  sink.reset();  // the task ends with the backend's sender
}

// Under openbox, which clears _NET_ACTIVE_WINDOW between two windows, the X11 backend moves the
// keyboard from one linked xterm's layer to the other's and never through its own layer. The task's
// clock never moves: a "no window" on the way never stands alone, however slowly openbox goes on.
TEST(SmartLayers, OpenboxBetweenTwoLinkedXterms) {
  appwatch_test::XSession x;
  x.window_manager();
  const std::string terminal = x.xterm("term", std::string(kTerminal));
  const std::string browser = x.xterm("browse", std::string(kFirefox));
  appwatch_test::XSession::activate(terminal);

  auto rig = pellion_rig();
  SmartKeyboard k;
  appwatch_test::DesktopTree tree;
  tree.env["CVN_APPWATCH_BACKEND"] = "x11";
  static base::ManualClock& clock = *new base::ManualClock;  // the watch's task may outlive the test
  start_appwatch(k.app, AppWatchStart{.sources = tree.sources(), .clock = &clock});
  k.await_active_app(kTerminal);  // as the backend found it at its start
  k.connect(*rig);
  EXPECT_EQ(k.switches(), (std::vector<Switch>{{1, 2}}));

  struct Step {
    std::string name;
    std::function<void()> act;
    std::optional<std::string_view> heard;  // none: the focus stays
    std::vector<Switch> switches;
    std::vector<std::string> logged;
  };
  auto activate = [](const std::string& window) { return [window] { appwatch_test::XSession::activate(window); }; };
  const Step steps[] = {
      {"to the other xterm", activate(browser), kFirefox, {{0, 2}, {1, 3}}, {layer_for(3, kFirefox)}},
      {"back to the first", activate(terminal), kTerminal, {{0, 3}, {1, 2}}, {layer_for(2, kTerminal)}},
      {"the other linked to the same layer",
       [&] { k.command("link_smart_layer", R"({"layer":2,"app":"org.mozilla.firefox"})"); }, {}, {}, {}},
      {"to the other xterm, on the same layer", activate(browser), kFirefox, {}, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const auto seq = testing::last_seq();
    s.act();
    if (s.heard) k.await_active_app(s.heard);
    EXPECT_EQ(k.switches(), s.switches);
    EXPECT_EQ(smart_messages(seq), s.logged);
  }
}

}  // namespace
}  // namespace corvane
