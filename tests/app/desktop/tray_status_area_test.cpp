// The tray as a desktop panel sees it: the machine's AppIndicator library on a virtual display,
// registering with a status area on a private session bus (sim::StatusNotifierWatcherMock), and the
// panel's side, another process, reading the item back over the bus: the menu through
// com.canonical.dbusmenu and the picture from the file the item names, decoded with PIL.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/connection/connection.h"
#include "app/desktop/tray_menu.h"
#include "app/flash/flash.h"
#include "app/common/settings.h"
#include "framework/testing_tray.h"
#include "sim/status_notifier.h"
#include "test_app.h"

namespace corvane {
namespace {

namespace ev = cvn::transport::event;

// Runs what other threads carried to the main loop.
void drain_main() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// The panel's view of the item this process owns, read while this thread serves the bus.
nlohmann::json panel_view() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return {};
  const std::string owner = g_dbus_connection_get_unique_name(bus);
  g_object_unref(bus);
  const std::string script = sim::StatusNotifierWatcherMock::host_script();
  GError* error = nullptr;
  GSubprocess* child = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, "/usr/bin/python3", script.c_str(),
                                        owner.c_str(), nullptr);
  if (!child) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return {};
  }
  struct Read {
    bool done = false;
    char* out = nullptr;
    GError* error = nullptr;
  } read;
  g_subprocess_communicate_utf8_async(
      child, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* r = static_cast<Read*>(data);
        (void)g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &r->out, nullptr, &r->error);
        r->done = true;
      },
      &read);
  while (!read.done) g_main_context_iteration(nullptr, TRUE);
  const bool exited = g_subprocess_wait_check(child, nullptr, &error);
  g_object_unref(child);
  const std::string out = read.out ? read.out : "";
  g_free(read.out);
  if (read.error) {
    ADD_FAILURE() << read.error->message;
    g_error_free(read.error);
  }
  if (!exited) {
    ADD_FAILURE() << "the panel's reader failed: " << error->message;
    g_error_free(error);
    return {};
  }
  return nlohmann::json::parse(out, nullptr, false);
}

// One menu item as dbusmenu carries it; absent properties have dbusmenu's defaults.
struct PanelItem {
  std::string type;  // "standard" or "separator"
  std::string label;
  bool enabled = true;
  std::string toggle;  // "checkmark" for a check item
  int state = 0;       // 1: checked
  bool operator==(const PanelItem&) const = default;
};
void PrintTo(const PanelItem& item, std::ostream* out) {
  *out << "{" << item.type << ", \"" << item.label << "\", " << item.enabled << ", " << item.toggle << ", "
       << item.state << "}";
}

std::vector<PanelItem> panel_menu(const nlohmann::json& view) {
  std::vector<PanelItem> items;
  for (const auto& p : view.value("menu", nlohmann::json::array())) {
    items.push_back({p.value("type", "standard"), p.value("label", ""), p.value("enabled", true),
                     p.value("toggle-type", ""), p.value("toggle-state", 0)});
  }
  return items;
}

framework::RgbaImage panel_image(const nlohmann::json& view) {
  const auto& image = view.value("image", nlohmann::json::object());
  framework::RgbaImage out{image.value("width", 0u), image.value("height", 0u), {}};
  const std::string hex = image.value("rgba", "");
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.pixels.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

struct Drawn {
  size_t black = 0;
  std::array<int, 4> box{64, 64, -1, -1};  // left, top, right, bottom of the black pixels, inclusive
  std::vector<std::pair<int, int>> digits;  // runs of columns with black in them: first and last
};
Drawn black_pixels(const framework::RgbaImage& image) {
  Drawn d;
  std::vector<bool> inked(image.width);
  for (int y = 0; y < int(image.height); ++y)
    for (int x = 0; x < int(image.width); ++x) {
      const uint8_t* p = &image.pixels[size_t(y * int(image.width) + x) * 4];
      if (p[0] || p[1] || p[2] || p[3] != 255) continue;
      ++d.black;
      inked[size_t(x)] = true;
      d.box = {std::min(d.box[0], x), std::min(d.box[1], y), std::max(d.box[2], x), std::max(d.box[3], y)};
    }
  for (size_t x = 0; x < inked.size(); ++x)
    if (inked[x] && (x == 0 || !inked[x - 1])) d.digits.emplace_back(int(x), int(x));
    else if (inked[x]) d.digits.back().second = int(x);
  return d;
}

TEST(StatusArea, TheTrayAsThePanelReadsIt) {
  testing::TempDir home;
  framework::AppContext context;
  context.package.name = "Corvane";
  context.identifier = testing::kIdentifier;
  framework::testing::Services services;
  services.tray = framework::testing::appindicator_tray(
      {framework::kAppIndicatorLibraries.begin(), framework::kAppIndicatorLibraries.end()});
  ::setenv("XDG_RUNTIME_DIR", (home.path / "runtime").c_str(), 1);
  auto app = framework::testing::headless_app(
      std::move(context), framework::testing::paths_under_home(testing::kIdentifier, home.path), std::move(services));
  app.emplace<SettingsStore>(home.path / "settings.json", Settings{});
  app.emplace<ConnectionState>();
  app.emplace<DeviceMap>();
  app.emplace<FlashRun>();
  auto [tx, rx] = base::channel<std::pair<std::string, std::string>>();
  app.emplace<EventTap>(std::move(tx));

  // No keyboard: the plain icon and the menu without lines.
  setup_tray(app);
  ASSERT_TRUE(app.state<TrayState>().inner.lock()->icon);
  drain_main();
  auto view = panel_view();
  EXPECT_EQ(view["item"].value("Id", ""), "corvane");
  EXPECT_EQ(view["item"].value("Title", ""), "Corvane");
  EXPECT_EQ(view["item"].value("Status", ""), "Active");
  const std::vector<PanelItem> none{{"standard", "No keyboards", false, "", 0},
                                    {"separator", "", true, "", 0},
                                    {"standard", "Open Corvane", true, "", 0},
                                    {"standard", "Quit", true, "", 0}};
  EXPECT_EQ(panel_menu(view), none);
  EXPECT_EQ(panel_image(view), tray_icon_image(false, 0));

  // A keyboard of its own name, connected: its checked line, then the layer on the picture.
  DeviceInfo kb;
  kb.id = "usb:0";
  kb.friendly_name = "A & B";
  kb.transport = Transport::Usb;
  (void)app.state<DeviceMap>().apply(cvn::transport::device_event::Connected{kb});
  {
    auto state = app.state<ConnectionState>().inner.lock();
    state->current.status = ConnectionPhase::Ready;
    state->current.device = kb;
  }
  refresh_tray_menu(app);
  drain_main();
  const std::vector<PanelItem> one{{"standard", "A & B", true, "checkmark", 1},
                                   {"separator", "", true, "", 0},
                                   {"standard", "Open Corvane", true, "", 0},
                                   {"standard", "Quit", true, "", 0}};
  EXPECT_EQ(panel_menu(panel_view()), one);

  struct Case {
    uint8_t layer;
    size_t black;             // the digits' set bits times the cell's area
    std::array<int, 4> box;   // left, top, right, bottom of the black pixels
    std::vector<std::pair<int, int>> digits;  // each digit's first and last column
  };
  const Case cases[] = {
      {3, 11 * 7 * 7, {21, 14, 41, 48}, {{21, 41}}},                        // cell 7, row 14
      {12, 19 * 5 * 5, {14, 19, 48, 43}, {{14, 28}, {34, 48}}},             // cell 5, row 19
      {255, 33 * 4 * 4, {10, 22, 53, 41}, {{10, 21}, {26, 37}, {42, 53}}},  // cell 4, row 22
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.layer));
    app.state<ConnectionState>().inner.lock()->current.layer = c.layer;
    tray_on_connection_event(app, ev::LayerChanged{c.layer});
    drain_main();
    const auto image = panel_image(panel_view());
    EXPECT_EQ(image, tray_icon_image(true, c.layer));
    const auto drawn = black_pixels(image);
    EXPECT_EQ(drawn.black, c.black);
    EXPECT_EQ(drawn.box, c.box);
    EXPECT_EQ(drawn.digits, c.digits);
  }
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The status area's bus becomes the session bus before GTK or the indicator connect to one.
  std::unique_ptr<sim::StatusNotifierWatcherMock> watcher;
  try {
    watcher = std::make_unique<sim::StatusNotifierWatcherMock>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run under xvfb-run\n");
    return 1;
  }
  g_main_context_acquire(g_main_context_default());
  return RUN_ALL_TESTS();
}
