// The tray over the machine's AppIndicator library, on a virtual display (see CMakeLists.txt):
// the indicator and its GTK menu as built, changed from other threads, chosen items reaching the
// application, and a desktop without the library. No status-area host runs on the private bus, so
// what is checked is what the indicator holds, never pixels on a panel.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <thread>

#include "app/connection/connection.h"
#include "app/desktop/tray_menu.h"
#include "app/flash/flash.h"
#include "app/common/settings.h"
#include "base/activity_log.h"
#include "framework/testing_tray.h"
#include "framework/tray.h"
#include "sim/log_capture.h"
#include "test_app.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using K = framework::MenuItem::Kind;
using framework::testing::ShownItem;

// Runs what other threads carried to the main loop.
void drain() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

framework::RgbaImage read_png(const fs::path& file) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), &error);
  if (!pixbuf) {
    ADD_FAILURE() << file << ": " << (error ? error->message : "?");
    if (error) g_error_free(error);
    return {};
  }
  framework::RgbaImage image{uint32_t(gdk_pixbuf_get_width(pixbuf)), uint32_t(gdk_pixbuf_get_height(pixbuf)), {}};
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* bytes = gdk_pixbuf_read_pixels(pixbuf);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  for (uint32_t y = 0; y < image.height; ++y)
    image.pixels.insert(image.pixels.end(), bytes + y * stride, bytes + y * stride + image.width * 4);
  g_object_unref(pixbuf);
  return image;
}

// The picture the status area would load for the icon as it stands.
framework::RgbaImage shown_image(const framework::TrayIcon& icon) {
  auto shown = framework::testing::shown_tray(icon);
  if (!shown) return {};
  return read_png(fs::path(shown->theme_path) / (shown->icon + ".png"));
}

framework::RgbaImage checker(uint32_t size, uint8_t shade) {
  framework::RgbaImage image{size, size, {}};
  for (uint32_t i = 0; i < size * size; ++i) image.pixels.insert(image.pixels.end(), {shade, uint8_t(i), 0, 255});
  return image;
}

TEST(TrayLibrary, ProbedInOrderUntilOneOpens) {
  struct Case {
    std::vector<std::string> names;
    bool present;
  };
  const Case cases[] = {
      {{"libcorvane-no-such-indicator.so.1"}, false},
      {{}, false},
      {{"libcorvane-no-such-indicator.so.1", "libayatana-appindicator3.so.1"}, true},
  };
  for (const auto& c : cases) {
    auto host = framework::appindicator_host([](std::string_view) {}, c.names);
    EXPECT_EQ(host->present(), c.present) << ::testing::PrintToString(c.names);
    if (!c.present) {
      auto built = host->build({.id = "corvane"});
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error().text(), "AppIndicator is not installed");
    }
  }
  // The machine's own: the build installs Ayatana's library.
  EXPECT_TRUE(framework::appindicator_present());
}

TEST(TrayLibrary, ALibraryWithoutTheEntryPointsBuildsNothing) {
  auto host = framework::appindicator_host([](std::string_view) {}, std::vector<std::string>{"libc.so.6"});
  EXPECT_TRUE(host->present());
  auto built = host->build({.id = "corvane"});
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().text(), "libc.so.6 has no app_indicator_new");
}

struct Indicator : ::testing::Test {
  std::shared_ptr<framework::TrayIcon> build(framework::Menu menu, std::optional<framework::RgbaImage> image) {
    auto built = host->build({.id = "corvane-test",
                              .image = std::move(image),
                              .tooltip = "Corvane",
                              .menu = std::move(menu),
                              .image_dir = dir.path / "tray"});
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().text());
    return built ? *built : nullptr;
  }
  std::vector<ShownItem> items(const framework::TrayIcon& icon) {
    return framework::testing::shown_tray(icon).value_or(framework::testing::ShownTray{}).items;
  }

  testing::TempDir dir;
  std::vector<std::string> chosen;
  std::unique_ptr<framework::TrayHost> host =
      framework::appindicator_host([this](std::string_view id) { chosen.emplace_back(id); });
};

TEST_F(Indicator, HoldsTheMenuImageAndTooltip) {
  const framework::Menu menu{
      {K::Check, "tray:board:a", "A && B", true, true},
      {K::Plain, "tray:battery:a", "   L 80%", false, false},
      {K::Check, "tray:board:b", "snake_case &Board", true, false},
      {K::Separator, "", "", true, false},
      {K::Plain, "tray:open", "Open Corvane", true, false},
      {K::Plain, "tray:quit", "Quit", true, false},
  };
  const auto image = checker(16, 7);
  auto icon = build(menu, image);
  ASSERT_TRUE(icon);
  auto shown = framework::testing::shown_tray(*icon);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->active);
  EXPECT_EQ(shown->title, "Corvane");
  EXPECT_EQ(shown->theme_path, (dir.path / "tray").string());
  EXPECT_EQ(shown_image(*icon), image);
  const std::vector<ShownItem> expected{
      {K::Check, "tray:board:a", "A & B", true, true},
      {K::Plain, "tray:battery:a", "   L 80%", false, false},
      {K::Check, "tray:board:b", "snake_case Board", true, false},
      {K::Separator, "", "", true, false},
      {K::Plain, "tray:open", "Open Corvane", true, false},
      {K::Plain, "tray:quit", "Quit", true, false},
  };
  EXPECT_EQ(shown->items, expected);

  // A chosen item reaches the handler by id; setting a check mark while building chose nothing.
  EXPECT_TRUE(framework::testing::activate_tray_item(*icon, "tray:board:b"));
  EXPECT_TRUE(framework::testing::activate_tray_item(*icon, "tray:quit"));
  EXPECT_FALSE(framework::testing::activate_tray_item(*icon, "tray:none"));
  EXPECT_EQ(chosen, (std::vector<std::string>{"tray:board:b", "tray:quit"}));
}

TEST_F(Indicator, ChangedFromAnotherThread) {
  auto icon = build({{K::Plain, "tray:none", "No keyboards", false, false}}, std::nullopt);
  ASSERT_TRUE(icon);
  EXPECT_EQ(framework::testing::shown_tray(*icon)->icon, "input-keyboard");  // no image of its own

  const auto first = checker(8, 1), second = checker(8, 2);
  std::expected<void, framework::Error> results[3];
  std::thread([&] {
    results[0] = icon->set_menu({{K::Check, "tray:board:x", "X", true, false}, {K::Separator, "", "", true, false}});
    results[1] = icon->set_image(first);
    results[2] = icon->set_visible(false);
  }).join();
  for (const auto& r : results) EXPECT_TRUE(r.has_value());
  drain();
  auto shown = framework::testing::shown_tray(*icon);
  EXPECT_FALSE(shown->active);
  EXPECT_EQ(shown->items, (std::vector<ShownItem>{{K::Check, "tray:board:x", "X", true, false},
                                                  {K::Separator, "", "", true, false}}));
  EXPECT_EQ(shown_image(*icon), first);

  // A new picture gets a new name, so a status area that keeps icons by name loads it.
  const auto first_name = shown->icon;
  ASSERT_TRUE(icon->set_image(second).has_value());
  ASSERT_TRUE(icon->set_visible(true).has_value());
  drain();
  shown = framework::testing::shown_tray(*icon);
  EXPECT_NE(shown->icon, first_name);
  EXPECT_TRUE(shown->active);
  EXPECT_EQ(shown_image(*icon), second);
  ASSERT_TRUE(icon->set_image(first).has_value());
  drain();
  EXPECT_EQ(framework::testing::shown_tray(*icon)->icon, first_name);

  auto wrong = icon->set_image({4, 4, std::vector<uint8_t>(10)});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(), "a 4x4 image needs 64 bytes, not 10");

  // A menu GTK could not show is refused whole, and the menu shown stays.
  auto garbled = icon->set_menu({{K::Check, "tray:board:y", "Y \xff", true, false}});
  ASSERT_FALSE(garbled.has_value());
  EXPECT_EQ(garbled.error().text(), "the text of menu item 1 is not UTF-8 text");
  drain();
  EXPECT_EQ(items(*icon).front().id, "tray:board:x");
}

TEST_F(Indicator, AnImageThatCannotBeWrittenLeavesTheStockIcon) {
  testing::write(dir.path / "tray", "a file where the folder should be");
  auto icon = build({}, checker(8, 3));
  ASSERT_TRUE(icon);
  EXPECT_EQ(framework::testing::shown_tray(*icon)->icon, "input-keyboard");
  EXPECT_FALSE(icon->set_image(checker(8, 4)).has_value());
}

// The application's tray over the real indicator.
struct AppTray : ::testing::Test {
  framework::App start(std::vector<std::string> libraries = {framework::kAppIndicatorLibraries.begin(),
                                                             framework::kAppIndicatorLibraries.end()}) {
    framework::AppContext context;
    context.package.name = "Corvane";
    context.identifier = testing::kIdentifier;
    framework::testing::Services services;
    services.tray = framework::testing::appindicator_tray(std::move(libraries));
    // The icon's pictures go to the login session's runtime folder.
    ::setenv("XDG_RUNTIME_DIR", (home.path / "runtime").c_str(), 1);
    auto app = framework::testing::headless_app(
        std::move(context), framework::testing::paths_under_home(testing::kIdentifier, home.path), std::move(services));
    app.emplace<SettingsStore>(home.path / "settings.json", Settings{});
    app.emplace<ConnectionState>();
    app.emplace<DeviceMap>();
    app.emplace<FlashRun>();
    auto [tx, rx] = base::channel<std::pair<std::string, std::string>>();
    app.emplace<EventTap>(std::move(tx));
    sent = std::move(rx);
    return app;
  }
  std::shared_ptr<framework::TrayIcon> icon(const framework::App& app) {
    return app.state<TrayState>().inner.lock()->icon;
  }
  size_t live_view_requests() {
    size_t n = 0;
    while (auto e = sent.try_recv()) n += e->first == "open-live-view";
    return n;
  }

  testing::TempDir home;
  base::Receiver<std::pair<std::string, std::string>> sent;
};

TEST_F(AppTray, NoticesWhenThereIsNoTray) {
  struct Case {
    std::vector<std::string> libraries;
    std::string message;
    std::optional<std::string> detail;
  };
  const Case cases[] = {
      {{"libcorvane-no-such-indicator.so.1"}, "No tray icon: AppIndicator is not installed", std::nullopt},
      {{"libc.so.6"}, "Couldn't show the tray icon", "libc.so.6 has no app_indicator_new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto app = start(c.libraries);
    const auto since = testing::last_seq();
    setup_tray(app);
    const auto notices = testing::entries_since(since, "corvane::app");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].level, base::LogLevel::Warn);
    EXPECT_EQ(notices[0].message, c.message);
    EXPECT_EQ(notices[0].detail, c.detail);
    EXPECT_EQ(icon(app), nullptr);
  }
}

TEST_F(AppTray, ShowsFollowsAndIsTurnedOff) {
  auto app = start();
  DeviceInfo kb;
  kb.id = "usb:0";
  kb.friendly_name = "Desk & Home";  // a keyboard of no known model goes by its own name
  kb.transport = Transport::Usb;
  (void)app.state<DeviceMap>().apply(cvn::transport::device_event::Connected{kb});
  {
    auto state = app.state<ConnectionState>().inner.lock();
    state->current.status = ConnectionPhase::Ready;
    state->current.device = kb;
    state->current.layer = 3;
  }
  const auto since = testing::last_seq();
  setup_tray(app);
  EXPECT_TRUE(testing::entries_since(since, "corvane::app").empty());
  auto shown_icon = icon(app);
  ASSERT_TRUE(shown_icon);
  auto shown = framework::testing::shown_tray(*shown_icon);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->active);
  EXPECT_EQ(shown->title, "Corvane");
  EXPECT_EQ(shown->items, (std::vector<ShownItem>{{K::Check, "tray:board:usb:0", "Desk & Home", true, true},
                                                  {K::Separator, "", "", true, false},
                                                  {K::Plain, "tray:open", "Open Corvane", true, false},
                                                  {K::Plain, "tray:quit", "Quit", true, false}}));
  EXPECT_EQ(shown_image(*shown_icon), tray_icon_image(true, 3));
  EXPECT_EQ(framework::testing::shown_tray(*shown_icon)->theme_path,
            (home.path / "runtime" / testing::kIdentifier / "tray").string());
  EXPECT_EQ(app.state<TrayState>().inner.lock()->icon_lit, IconLit::Yes);

  // Choosing the connected keyboard's line in the real menu reaches the application's handler.
  EXPECT_TRUE(framework::testing::activate_tray_item(*shown_icon, "tray:board:usb:0"));
  drain();
  EXPECT_EQ(live_view_requests(), 1u);

  // A new layer redraws the icon.
  app.state<ConnectionState>().inner.lock()->current.layer = 12;
  tray_on_connection_event(app, cvn::transport::event::LayerChanged{12});
  drain();
  EXPECT_EQ(shown_image(*shown_icon), tray_icon_image(true, 12));

  // Off: the icon leaves the status area and the application; on again: a new one from the state.
  (void)app.state<SettingsStore>().set_tray(false);
  (void)apply_tray_setting(app);
  drain();
  EXPECT_EQ(icon(app), nullptr);
  EXPECT_FALSE(framework::testing::shown_tray(*shown_icon)->active);
  EXPECT_EQ(app.state<TrayState>().inner.lock()->entries, std::nullopt);
  shown_icon.reset();
  drain();

  (void)app.state<SettingsStore>().set_tray(true);
  (void)apply_tray_setting(app);
  auto again = icon(app);
  ASSERT_TRUE(again);
  EXPECT_EQ(shown_image(*again), tray_icon_image(true, 12));
  EXPECT_EQ(framework::testing::shown_tray(*again)->items.size(), 4u);
  (void)apply_tray_setting(app);  // wanted and shown: nothing changes
  EXPECT_EQ(icon(app), again);
}

TEST_F(AppTray, AnImageNotWrittenIsDrawnOnTheNextEvent) {
  auto app = start();
  DeviceInfo kb;
  kb.id = "usb:0";
  kb.transport = Transport::Usb;
  {
    auto state = app.state<ConnectionState>().inner.lock();
    state->current.status = ConnectionPhase::Ready;
    state->current.device = kb;
    state->current.layer = 3;
  }
  setup_tray(app);
  auto shown_icon = icon(app);
  ASSERT_TRUE(shown_icon);
  const auto before = *framework::testing::shown_tray(*shown_icon);
  const fs::path images = before.theme_path;

  // The pictures' folder is gone and a file stands in its way: layer 4 cannot be written.
  fs::remove_all(images);
  testing::write(images, "in the way");
  app.state<ConnectionState>().inner.lock()->current.layer = 4;
  tray_on_connection_event(app, cvn::transport::event::LayerChanged{4});
  drain();
  EXPECT_EQ(framework::testing::shown_tray(*shown_icon)->icon, before.icon);

  // Once it can be written, the next event draws it, though the layer did not change.
  fs::remove(images);
  tray_on_connection_event(app, cvn::transport::event::LayerChanged{4});
  drain();
  EXPECT_EQ(shown_image(*shown_icon), tray_icon_image(true, 4));
}

// Without a runtime folder the pictures go to the cache folder; an icon whose first picture cannot
// be written says so once, however many changes fail after it, and is drawn once it can be.
TEST_F(AppTray, WithoutARuntimeFolderTheCacheHoldsTheImages) {
  auto app = start();
  ::unsetenv("XDG_RUNTIME_DIR");
  {
    auto state = app.state<ConnectionState>().inner.lock();
    state->current.status = ConnectionPhase::Ready;
    state->current.layer = 3;
  }
  const fs::path images = *app.path().cache_dir() / "tray";
  testing::write(images, "in the way");
  auto& log = sim::LogCapture::get();
  log.clear();
  setup_tray(app);
  auto shown_icon = icon(app);
  ASSERT_TRUE(shown_icon);
  EXPECT_EQ(framework::testing::shown_tray(*shown_icon)->icon, "input-keyboard");
  for (uint8_t layer : {4, 5}) {
    app.state<ConnectionState>().inner.lock()->current.layer = layer;
    tray_on_connection_event(app, cvn::transport::event::LayerChanged{layer});
    drain();
  }
  EXPECT_EQ(log.count_starting("2 corvane_lib::tray failed to update the tray icon: "), 1u)
      << ::testing::PrintToString(log.lines());

  fs::remove(images);
  tray_on_connection_event(app, cvn::transport::event::LayerChanged{5});
  drain();
  EXPECT_EQ(framework::testing::shown_tray(*shown_icon)->theme_path, images.string());
  EXPECT_EQ(shown_image(*shown_icon), tray_icon_image(true, 5));
}

}  // namespace
}  // namespace corvane

namespace framework::testing {
void PrintTo(const ShownItem& item, std::ostream* out) {
  *out << "{" << int(item.kind) << ", \"" << item.id << "\", \"" << item.label << "\", " << item.sensitive << ", "
       << item.checked << "}";
}
}  // namespace framework::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run under xvfb-run\n");
    return 1;
  }
  // This thread runs the main loop's work, as main() does in the program.
  g_main_context_acquire(g_main_context_default());
  return RUN_ALL_TESTS();
}
