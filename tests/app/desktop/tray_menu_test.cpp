// The tray's menu model, its icon image and how it follows the connection and the user's choices.
// The status-area icon is a stand-in that keeps what it was given.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "app/connection/connection.h"
#include "app/desktop/tray_menu.h"
#include "app/flash/flash.h"
#include "test_app.h"

namespace corvane {
namespace {

namespace ev = cvn::transport::event;
using K = framework::MenuItem::Kind;

// Stands in for the status-area icon and records each accepted menu and image in call order, so
// tests can count how often the tray pushed an update and compare the latest one with a freshly
// built value. Visibility changes are accepted and not recorded.
class KeptIcon final : public framework::TrayIcon {
 public:
  std::expected<void, framework::Error> set_menu(framework::Menu menu) override {
    // While the counter is positive, each call fails and uses up one refusal, and the refused menu
    // is not recorded. This lets a test make exactly the next update fail and then watch the tray
    // retry.
    if (refuse_menus > 0) {
      --refuse_menus;
      return std::unexpected(framework::Error{"refused"});
    }
    menus.push_back(std::move(menu));
    return {};
  }
  std::expected<void, framework::Error> set_image(framework::RgbaImage image) override {
    if (refuse_images > 0) {
      --refuse_images;
      return std::unexpected(framework::Error{"refused"});
    }
    images.push_back(std::move(image));
    return {};
  }
  std::expected<void, framework::Error> set_visible(bool) override { return {}; }
  std::vector<framework::Menu> menus;
  std::vector<framework::RgbaImage> images;
  int refuse_menus = 0;  // how many of the next menus, or images, fail to be set
  int refuse_images = 0;
};

// The friendly name is always "Own Name". The expectations below show the model's name, not this
// one, for records that carry a model. A bootloader value marks the record as a bootloader, and
// the "only bootloaders" case expects no lines for such records.
DeviceInfo record(std::string id, std::optional<dorn::core::KeyboardModel> model, Transport transport = Transport::Usb,
                  std::optional<uint8_t> bootloader = std::nullopt) {
  DeviceInfo d;
  d.id = std::move(id);
  d.model = model;
  d.kind.bootloader = bootloader;
  d.friendly_name = "Own Name";
  d.transport = transport;
  return d;
}
// Takes the record by value and returns the changed copy, so battery readings can be wrapped
// around a call to record inline.
DeviceInfo with_battery(DeviceInfo d, std::optional<uint8_t> left, std::optional<uint8_t> right) {
  d.battery.left = left;
  d.battery.right = right;
  return d;
}

// Builds a test app holding the connection, device, flash and tray states. Events the tray emits
// go into an EventTap whose receiving end the fixture keeps, and the recording icon is installed
// as the tray's icon.
struct Tray {
  Tray() {
    app.emplace<ConnectionState>();
    app.emplace<DeviceMap>();
    app.emplace<FlashRun>();
    app.emplace<TrayState>();
    auto [tx, rx] = base::channel<std::pair<std::string, std::string>>();
    app.emplace<EventTap>(std::move(tx));
    sent = std::move(rx);
    // The shared pointer is held both here and in the tray state, so the test can still read the
    // recorded calls after the tray has used the icon.
    app.state<TrayState>().inner.lock()->icon = icon;
  }
  void devices(const std::vector<DeviceInfo>& records) {
    // Each record goes through the device map as a Connected event, the same path a real
    // connection takes. The result of apply is not checked.
    for (const auto& d : records) (void)app.state<DeviceMap>().apply(cvn::transport::device_event::Connected{d});
  }
  // Writes the connection phase, device and layer straight into the state without sending events,
  // so each test then calls the tray's handler itself to control exactly what it reacts to.
  void status(ConnectionPhase phase, std::optional<DeviceInfo> device, std::optional<uint8_t> layer = std::nullopt) {
    auto state = app.state<ConnectionState>().inner.lock();
    state->current.status = phase;
    state->current.device = std::move(device);
    state->current.layer = layer;
  }
  // Returns a copy, so the lock is released before any assertion runs.
  TrayFields fields() { return *app.state<TrayState>().inner.lock(); }
  size_t live_view_requests() {
    size_t n = 0;
    while (auto e = sent.try_recv()) n += e->first == "open-live-view" && e->second == "null";
    return n;
  }

  testing::TestApp t;
  framework::App app = t.app();
  std::shared_ptr<KeptIcon> icon = std::make_shared<KeptIcon>();
  base::Receiver<std::pair<std::string, std::string>> sent;
};

TEST(Tray, EntriesForTheDevicesPresent) {
  const auto wp = dorn::core::KeyboardModel::WirelessPellion;
  const auto emberlok = uint8_t(dorn::core::BootloaderKind::EmberlokV2);
  DeviceInfo named = record("usb:5", std::nullopt);
  named.friendly_name = "A & B";
  struct Case {
    std::string name;
    std::vector<DeviceInfo> devices;
    std::vector<TrayEntry> expected;
  };
  // In the merged case, L comes from the cable (80) and R from Bluetooth (75) because the cable
  // has no right reading. In the non-merged case, the expected lines come in the order ble:0,
  // usb:0, usb:1.
  const Case cases[] = {
      {"only bootloaders", {record("usb:0", std::nullopt, Transport::Usb, 0), record("usb:1", wp, Transport::Usb, emberlok)}, {}},
      {"one wireless keyboard over both links: one line, the cable's id first, each half from the cable first",
       {with_battery(record("ble:0", wp, Transport::Ble), 70, 75), with_battery(record("usb:3", wp), 80, std::nullopt)},
       {{{"usb:3", "ble:0"}, "Wireless Pellion", "L 80% \u00b7 R 75%", false}}},
      {"two wireless keyboards on USB and one on Bluetooth: no merging",
       {record("usb:0", wp), record("usb:1", wp), with_battery(record("ble:0", wp, Transport::Ble), 80, std::nullopt)},
       {{{"ble:0"}, "Wireless Pellion", "L 80%", false},
        {{"usb:0"}, "Wireless Pellion", std::nullopt, false},
        {{"usb:1"}, "Wireless Pellion", std::nullopt, false}}},
      {"the wireless bootloader keeps its Bluetooth side alone",
       {record("usb:0", wp, Transport::Usb, emberlok), record("ble:0", wp, Transport::Ble)},
       {{{"ble:0"}, "Wireless Pellion", std::nullopt, false}}},
      {"a Skelmir QV with a battery reading gets no battery line; an ampersand is doubled",
       {with_battery(record("usb:0", dorn::core::KeyboardModel::SkelmirQv), 50, 50), named},
       {{{"usb:0"}, "Skelmir QV", std::nullopt, false}, {{"usb:5"}, "A && B", std::nullopt, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tray tray;
    tray.devices(c.devices);
    EXPECT_EQ(build_tray_entries(tray.app), c.expected);
  }

  // The connected line is checked only while the connection is open.
  Tray tray;
  tray.devices({record("usb:0", dorn::core::KeyboardModel::Pellion), record("usb:1", dorn::core::KeyboardModel::Quarrender)});
  tray.status(ConnectionPhase::Connecting, record("usb:1", dorn::core::KeyboardModel::Quarrender));
  // The entries follow the device map's order, so index 1 is usb:1. It is not checked while
  // Connecting, even though it is the device being connected.
  EXPECT_FALSE(build_tray_entries(tray.app)[1].connected);
  tray.status(ConnectionPhase::Ready, record("usb:1", dorn::core::KeyboardModel::Quarrender));
  EXPECT_TRUE(build_tray_entries(tray.app)[1].connected);
  // Only the line whose id matches the connected device is checked. The Pellion on usb:0 stays
  // unchecked.
  EXPECT_FALSE(build_tray_entries(tray.app)[0].connected);
}

TEST(Tray, MenuItems) {
  const framework::Menu none{{K::Plain, "tray:none", "No keyboards", false, false},
                             {K::Separator, "", "", true, false},
                             {K::Plain, "tray:open", "Open Corvane", true, false},
                             {K::Plain, "tray:quit", "Quit", true, false}};
  // With no entries there is a disabled "No keyboards" item before the fixed separator, Open and
  // Quit items.
  EXPECT_EQ(build_tray_menu({}), none);
  // A line is checked from its entry's connected flag. Its id uses the entry's first id, so ble:0
  // never appears. The battery text gets its own disabled item, indented by three spaces and left
  // out when there is no reading.
  const framework::Menu two{{K::Check, "tray:board:usb:3", "Wireless Pellion", true, true},
                            {K::Plain, "tray:battery:usb:3", "   L 80%", false, false},
                            {K::Check, "tray:board:usb:4", "Pellion", true, false},
                            {K::Separator, "", "", true, false},
                            {K::Plain, "tray:open", "Open Corvane", true, false},
                            {K::Plain, "tray:quit", "Quit", true, false}};
  EXPECT_EQ(build_tray_menu({{{"usb:3", "ble:0"}, "Wireless Pellion", "L 80%", true}, {{"usb:4"}, "Pellion", {}, false}}),
            two);
}

// The built-in icon's pixels with alpha 128 or more span columns and rows 6 to 57 (52 by 52).
TEST(Tray, IconImage) {
  // Serves as the reference for the alpha channel that every lit image below must keep.
  const auto plain = tray_icon_image(false, 3);
  ASSERT_EQ(plain.width, 64u);
  ASSERT_EQ(plain.height, 64u);
  ASSERT_EQ(plain.pixels.size(), 64u * 64u * 4u);
  int x0 = 64, y0 = 64, x1 = -1, y1 = -1;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x)
      if (plain.pixels[size_t(y * 64 + x) * 4 + 3] >= 128)
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
  EXPECT_EQ((std::array{x0, y0, x1, y1}), (std::array{6, 6, 57, 57}));

  // The digits, 3 columns by 5 rows; per row, 4 is the left column, 2 the middle, 1 the right.
  constexpr uint8_t kFont[10][5] = {{7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
                                    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};
  struct Case {
    uint8_t layer;
    size_t black;              // squares of the digits' set bits times the cell's area
    int left, top, right, bottom;  // the box of the black pixels, inclusive
    std::vector<std::pair<int, int>> digits;  // the first and last column of each digit
    int cell;
  };
  // The boxes follow from the cell size. For a cell of 7, columns 21 to 41 are 3 cells and rows 14
  // to 48 are 5 cells. For a cell of 5, two digits span 14 to 28 and 34 to 48, with a gap of one
  // cell between them. For a cell of 4, the gaps are 22 to 25 and 38 to 41.
  const Case cases[] = {
      {3, 11 * 7 * 7, 21, 14, 41, 48, {{21, 41}}, 7},                       // row 14
      {0, 12 * 7 * 7, 21, 14, 41, 48, {{21, 41}}, 7},
      {12, 19 * 5 * 5, 14, 19, 48, 43, {{14, 28}, {34, 48}}, 5},            // row 19
      {46, 21 * 5 * 5, 14, 19, 48, 43, {{14, 28}, {34, 48}}, 5},
      {78, 20 * 5 * 5, 14, 19, 48, 43, {{14, 28}, {34, 48}}, 5},
      {255, 33 * 4 * 4, 10, 22, 53, 41, {{10, 21}, {26, 37}, {42, 53}}, 4},  // row 22
      {249, 32 * 4 * 4, 10, 22, 53, 41, {{10, 21}, {26, 37}, {42, 53}}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.layer));
    const auto lit = tray_icon_image(true, c.layer);
    size_t black = 0;
    int left = 64, top = 64, right = -1, bottom = -1;
    std::array<bool, 64> inked{};  // columns with black in them
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) {
        const size_t i = size_t(y * 64 + x) * 4;
        const uint8_t* p = &lit.pixels[i];
        // Only opaque pure black counts as ink. Any other colour fails the white-pixel assertion
        // below, so lighting the icon may recolour pixels but never change their transparency.
        if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 255) {
          ++black;
          inked[size_t(x)] = true;
          left = std::min(left, x), top = std::min(top, y), right = std::max(right, x), bottom = std::max(bottom, y);
        } else {
          // Everything else is white with the built-in icon's alpha.
          ASSERT_EQ((std::array{p[0], p[1], p[2], p[3]}), (std::array<uint8_t, 4>{255, 255, 255, plain.pixels[i + 3]}))
              << x << "," << y;
        }
      }
    EXPECT_EQ(black, c.black);
    EXPECT_EQ((std::array{left, top, right, bottom}), (std::array{c.left, c.top, c.right, c.bottom}));
    std::vector<std::pair<int, int>> digits;
    // A run starts at an inked column whose left neighbour is not inked, and it extends while the
    // columns stay inked. For layer 12, this gives runs 14 to 28 and 34 to 48.
    for (int x = 0; x < 64; ++x)
      if (inked[size_t(x)] && (x == 0 || !inked[size_t(x - 1)])) digits.emplace_back(x, x);
      else if (inked[size_t(x)]) digits.back().second = x;
    EXPECT_EQ(digits, c.digits);
    // Each digit read back from its cells' centres.
    const std::string text = std::to_string(c.layer);
    // Checked before indexing digits[k], so a wrong run count fails here and does not read past
    // the vector.
    ASSERT_EQ(digits.size(), text.size());
    for (size_t k = 0; k < text.size(); ++k) {
      SCOPED_TRACE(text[k]);
      for (int r = 0; r < 5; ++r) {
        uint8_t row = 0;
        for (int col = 0; col < 3; ++col) {
          // Samples each cell at its centre. For layer 3, with cell 7 and first column 21, the
          // middle column reads x = 21 + 7 + 3 = 31.
          const int x = digits[k].first + col * c.cell + c.cell / 2, y = c.top + r * c.cell + c.cell / 2;
          if (lit.pixels[size_t(y * 64 + x) * 4] == 0) row |= uint8_t(4 >> col);
        }
        // The font row is chosen by the character's offset from '0', which matches the decimal
        // text of the layer.
        EXPECT_EQ(row, kFont[text[k] - '0'][r]) << "row " << r;
      }
    }
  }
}

TEST(Tray, FollowsTheConnection) {
  Tray tray;
  const auto kb = record("usb:0", dorn::core::KeyboardModel::Pellion);
  tray.devices({kb});
  // Sets up a pending request to open usb:0, as if that line had been chosen before the connection
  // was ready.
  tray.app.state<TrayState>().inner.lock()->pending_open = std::vector<DeviceId>{"usb:0"};

  // Connecting: the menu is set, the plain icon drawn; nothing opens yet.
  tray.status(ConnectionPhase::Connecting, kb, 2);
  // Although the status carries layer 2, the image stays plain while Connecting, and the pending
  // request stays queued.
  tray_on_connection_event(tray.app, ev::Opened{kb});
  EXPECT_EQ(tray.icon->menus.size(), 1u);
  ASSERT_EQ(tray.icon->images.size(), 1u);
  EXPECT_EQ(tray.icon->images[0], tray_icon_image(false, 0));
  EXPECT_EQ(tray.live_view_requests(), 0u);

  // Ready: the chosen keyboard's live view opens once; the line is checked; the icon shows layer 2.
  tray.status(ConnectionPhase::Ready, kb, 2);
  // Reaching Ready consumes the pending request: exactly one live view opens, and the request is
  // cleared so that later events cannot open it again.
  tray_on_connection_event(tray.app, Handshake{});
  EXPECT_EQ(tray.live_view_requests(), 1u);
  EXPECT_EQ(tray.fields().pending_open, std::nullopt);
  ASSERT_EQ(tray.icon->menus.size(), 2u);
  EXPECT_TRUE(tray.icon->menus[1][0].checked);
  ASSERT_EQ(tray.icon->images.size(), 2u);
  EXPECT_EQ(tray.icon->images[1], tray_icon_image(true, 2));

  // The same layer again redraws nothing and rebuilds no menu; another layer redraws.
  tray_on_connection_event(tray.app, ev::LayerChanged{2});
  EXPECT_EQ(tray.icon->images.size(), 2u);
  tray.status(ConnectionPhase::Ready, kb, 5);
  tray_on_connection_event(tray.app, ev::LayerChanged{5});
  // A change of layer redraws only the image; the menu count stays at 2.
  EXPECT_EQ(tray.icon->menus.size(), 2u);
  ASSERT_EQ(tray.icon->images.size(), 3u);
  EXPECT_EQ(tray.icon->images[2], tray_icon_image(true, 5));
  EXPECT_EQ(tray.live_view_requests(), 0u);

  // A request made and then a close: dropped, nothing opens.
  tray.app.state<TrayState>().inner.lock()->pending_open = std::vector<DeviceId>{"usb:7"};
  tray.status(ConnectionPhase::Disconnected, kb);
  tray_on_connection_event(tray.app, ev::Closed{CloseReason{CloseReason::Kind::DeviceLost, std::nullopt}});
  EXPECT_EQ(tray.fields().pending_open, std::nullopt);
  EXPECT_EQ(tray.live_view_requests(), 0u);
  EXPECT_EQ(tray.icon->images.back(), tray_icon_image(false, 0));
  EXPECT_FALSE(tray.icon->menus.back()[0].checked);
}

TEST(Tray, ChoosingAKeyboardLine) {
  const auto kb = record("usb:0", dorn::core::KeyboardModel::Pellion);
  struct Case {
    std::string name;
    ConnectionPhase phase;
    bool flash_holds;
    size_t live_view;
    std::optional<std::vector<DeviceId>> pending;
  };
  const Case cases[] = {
      {"the connected keyboard: its live view", ConnectionPhase::Ready, false, 1, std::nullopt},
      {"the keyboard being connected: remembered, nothing new started", ConnectionPhase::Connecting, false, 0,
       std::vector<DeviceId>{"usb:0"}},
      {"a flash holds the devices: only the window and the menu", ConnectionPhase::Ready, true, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tray tray;
    tray.devices({kb});
    tray.status(c.phase, kb);
    // The hold names another device, usb:9, yet it still stops the live view of usb:0 from
    // opening.
    if (c.flash_holds) tray.app.state<FlashRun>().inner.lock()->hold = FlashHold{"usb:9", std::nullopt, std::nullopt, true};
    refresh_tray_menu(tray.app);
    ASSERT_EQ(tray.icon->menus.size(), 1u);
    // Choosing a line never starts a connection, as the attempt counter shows. It only opens the
    // live view, remembers the request or does nothing, and the menu is always set again with the
    // same model.
    on_tray_menu_event(tray.app, "tray:board:usb:0");
    EXPECT_EQ(tray.live_view_requests(), c.live_view);
    EXPECT_EQ(tray.fields().pending_open, c.pending);
    EXPECT_EQ(tray.icon->menus.size(), 2u);  // set again, the model unchanged
    EXPECT_EQ(tray.app.state<ConnectionState>().inner.lock()->attempt, 0u);
  }
  // Items that are no keyboard line change nothing.
  Tray tray;
  // The battery and none items, a foreign prefix and a board id not in the device map are all
  // ignored.
  for (auto id : {"tray:battery:usb:0", "tray:none", "other:thing", "tray:board:usb:9"}) on_tray_menu_event(tray.app, id);
  EXPECT_EQ(tray.fields().pending_open, std::nullopt);
  EXPECT_EQ(tray.live_view_requests(), 0u);
}

TEST(Tray, FailedUpdatesAreSetAgain) {
  Tray tray;
  const auto kb = record("usb:0", dorn::core::KeyboardModel::Pellion);
  tray.devices({kb});

  // A menu the icon refused leaves no model: the next refresh sets it although nothing changed.
  tray.icon->refuse_menus = 1;
  // A refused menu leaves entries empty, so the stored entries work as a cache of what the icon
  // really accepted.
  refresh_tray_menu(tray.app);
  EXPECT_EQ(tray.fields().entries, std::nullopt);
  refresh_tray_menu(tray.app);
  ASSERT_EQ(tray.icon->menus.size(), 1u);
  EXPECT_EQ(tray.fields().entries, build_tray_entries(tray.app));
  // The entries now match and nothing has changed, so no third set_menu call is made.
  refresh_tray_menu(tray.app);
  EXPECT_EQ(tray.icon->menus.size(), 1u);

  // An image the icon refused is drawn again on the next event, even of the same layer.
  tray.status(ConnectionPhase::Ready, kb, 4);
  tray.icon->refuse_images = 1;
  // A refused image leaves icon_lit Unknown, so the same-layer check cannot skip the retry that
  // follows.
  tray_on_connection_event(tray.app, ev::LayerChanged{4});
  EXPECT_TRUE(tray.icon->images.empty());
  EXPECT_EQ(tray.fields().icon_lit, IconLit::Unknown);
  tray_on_connection_event(tray.app, ev::LayerChanged{4});
  ASSERT_EQ(tray.icon->images.size(), 1u);
  EXPECT_EQ(tray.icon->images[0], tray_icon_image(true, 4));
  EXPECT_EQ(tray.fields().icon_lit, IconLit::Yes);
}

TEST(Tray, NoIconNoWork) {
  Tray tray;
  // Without an icon, the handlers skip all work and record no state, so nothing is left over to be
  // pushed later.
  tray.app.state<TrayState>().inner.lock()->icon.reset();
  tray.status(ConnectionPhase::Ready, record("usb:0", dorn::core::KeyboardModel::Pellion), 1);
  tray_on_connection_event(tray.app, ev::LayerChanged{1});
  refresh_tray_menu(tray.app);
  EXPECT_EQ(tray.fields().icon_lit, IconLit::Unknown);
  EXPECT_EQ(tray.fields().entries, std::nullopt);
}

}  // namespace
}  // namespace corvane
