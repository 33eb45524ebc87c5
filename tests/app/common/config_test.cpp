/*
 * Checks the application context that build_app_context assembles. It covers the package identity
 * and the single main window, and the embedded page, fonts and licence served by path with their
 * content types. It checks that the build, the program and the page share one version. It also
 * covers the updater's endpoints and release key, which links the opener may open, which commands
 * each window may call, and which folders the asset scope lets the page read. Each test builds its
 * own context or scope; only the last reads shared state, the process-wide activity log.
 */
#include "app/common/config.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/common/window.h"
#include "base/activity_log.h"
#include "base/minisign.h"
#include "framework/testing.h"

namespace {

TEST(BuiltInConfiguration, IdentityAndWindow) {
  auto context = corvane::build_app_context();
  EXPECT_EQ(context.package.name, "Corvane");
  EXPECT_EQ(context.package.version, "2.1.1");
  EXPECT_EQ(context.identifier, "com.norvik.corvane");
  ASSERT_EQ(context.windows.size(), 1u);
  const auto& w = context.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Corvane");
  // Sizes are compared as pairs, so a failure shows width and height together.
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(960, 680));
  EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(640, 480));
  EXPECT_FALSE(w.visible);
  EXPECT_EQ(context.page_url(w.page), "corvane://localhost/index.html");
  // The icon is raw RGBA at four bytes a pixel, so 4096 bytes is 1024 pixels.
  EXPECT_EQ(context.window_icon.rgba.size(), 4096u);
  EXPECT_EQ(context.deep_link_schemes, std::vector<std::string>{"corvane"});
  EXPECT_TRUE(context.assets.get_asset("/index.html").has_value());
}

// The page's fonts and the text font's licence come out of the embedded files whole, with their types.
TEST(BuiltInConfiguration, ServesTheFontsAndTheTextFontsLicence) {
  auto context = corvane::build_app_context();
  struct Case {
    const char* path;
    const char* type;
    std::string_view begins;
  };
  const Case cases[] = {
      {"/fonts/vexa.woff", "font/woff", "wOFF"},
      {"/fonts/inter-latin-var.woff2", "font/woff2", "wOF2"},
      {"/fonts/OFL.txt", "text/plain", "Copyright \u00a9 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto served = context.assets.serve(std::string("corvane://localhost") + c.path);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->path, c.path);
    EXPECT_EQ(served->content_type, c.type);
    // The served bytes are viewed as text in place, without a copy, to test how they start.
    std::string_view bytes(reinterpret_cast<const char*>(served->bytes.data()), served->bytes.size());
    EXPECT_TRUE(bytes.starts_with(c.begins)) << bytes.substr(0, 16);
    // Comparing through string_view compares the text; comparing the two char pointers would only
    // compare addresses.
    if (c.type == std::string_view("text/plain")) {
      EXPECT_NE(bytes.find("SIL OPEN FONT LICENSE Version 1.1"), std::string_view::npos);
    }
  }
}

// The project's version, as CMake hands it to this test, is the program's and the embedded page's
// (the page's build writes the value its scripts are given into its head).
TEST(BuiltInConfiguration, OneVersionForTheProgramAndItsPage) {
  const std::string project = CORVANE_PROJECT_VERSION;
  EXPECT_EQ(std::string(corvane::kVersion), project);
  auto context = corvane::build_app_context();
  EXPECT_EQ(context.package.version, project);
  auto served = context.assets.serve("corvane://localhost/index.html");
  ASSERT_TRUE(served.has_value());
  const std::string html(reinterpret_cast<const char*>(served->bytes.data()), served->bytes.size());
  // The page must carry the version in a meta tag named corvane-version, exactly as the build
  // wrote it.
  EXPECT_NE(html.find("<meta name=\"corvane-version\" content=\"" + project + "\">"), std::string::npos);
}

TEST(BuiltInConfiguration, UpdaterSettings) {
  auto updater = corvane::updater_config();
  ASSERT_EQ(updater.endpoints.size(), 2u);
  // The double-brace placeholders stay literal in the configured endpoint. The first endpoint also
  // names the bundle type; the second does not.
  EXPECT_TRUE(updater.endpoints[0].ends_with("/com-norvik-corvane/{{target}}-{{arch}}-{{bundle_type}}/{{current_version}}"));
  EXPECT_TRUE(updater.endpoints[1].ends_with("/com-norvik-corvane/{{target}}-{{arch}}/{{current_version}}"));
  for (const auto& e : updater.endpoints) EXPECT_TRUE(e.starts_with("https://")) << e;
  // Only the key text's length is checked here; read_public_key below checks that it parses.
  EXPECT_EQ(updater.pubkey.size(), 152u);
  // The release key whose secret half signs the published update files (scripts/sign-release).
  auto key = base::minisign::read_public_key(updater.pubkey);
  ASSERT_TRUE(key) << key.error();
  // The key id read out of the key must equal these eight bytes.
  EXPECT_EQ(key->key_id, (std::array<uint8_t, 8>{0x41, 0x8F, 0x27, 0xAA, 0xA8, 0xE0, 0x47, 0x38}));
}

TEST(BuiltInConfiguration, OpenerTakesOnlyWebMailAndPhoneAddresses) {
  auto context = corvane::build_app_context();
  // Schemes are matched as written: upper-case HTTPS is refused, and so is a bare https: with
  // nothing after it.
  const std::pair<const char*, bool> cases[] = {
      {"https://norvik.example/help", true}, {"http://example.com", true}, {"mailto:support@example.com", true},
      {"tel:+4912345", true},                 {"file:///etc/passwd", false}, {"https:", false},
      {"javascript:alert(1)", false},         {"corvane://flash/abc", false}, {"HTTPS://example.com", false},
      {"ftp://example.com", false},
  };
  for (const auto& [url, allowed] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(context.opener_allows(url), allowed);
  }
}

TEST(BuiltInConfiguration, AllowListHoldsOnlyWhatThePageUses) {
  auto context = corvane::build_app_context();
  struct Case {
    const char* command;
    const char* window;
    bool allowed;
  };
  // Only three commands pass, and only from the main window. The same command from another window,
  // other commands of the same plugins, and get_settings are all refused.
  const Case cases[] = {
      {"plugin:window|set_always_on_top", "main", true},
      {"plugin:opener|open_url", "main", true},
      {"plugin:dialog|open", "main", true},
      {"plugin:window|set_always_on_top", "other", false},
      {"plugin:window|close", "main", false},
      {"plugin:window|set_size", "main", false},
      {"plugin:clipboard-manager|write_text", "main", false},
      {"plugin:autostart|enable", "main", false},
      {"plugin:dialog|save", "main", false},
      {"plugin:dialog|message", "main", false},
      {"plugin:app|version", "main", false},
      {"plugin:opener|reveal_item_in_dir", "main", false},
      {"get_settings", "main", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " from " + c.window);
    EXPECT_EQ(context.allows(c.command, c.window), c.allowed);
  }
}

TEST(AssetScope, TheApplicationsFolders) {
  auto scope = corvane::asset_scope();
  // Home and data folders are passed in, so the cases do not depend on the user running the test.
  const std::string home = "/home/ada";
  const std::string local = "/home/ada/.local/share";
  struct Case {
    const char* path;
    bool allowed;
  };
  const Case cases[] = {
      {"/usr/share/icons/hicolor/scalable/apps/org.gnome.Terminal.svg", true},
      {"/usr/share/pixmaps/debian-logo.png", true},
      {"/home/ada/.local/share/icons/hicolor/64x64/apps/x.png", true},
      {"/home/ada/.local/share/flatpak/exports/share/icons/hicolor/64x64/apps/x.png", true},
      {"/var/lib/flatpak/exports/share/icons/x.png", true},
      {"/home/ada/.local/share/corvane/app-icons/x.png", true},
      {"/home/ada/.ssh/id_ed25519", false},
      {"/home/ada/.local/share/icons/../../../.ssh/id_ed25519", false},
      {"/home/bob/.local/share/icons/x.png", false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(scope.allows(c.path, home, local), c.allowed);
  }
  // An undetermined home folder allows nothing under it.
  EXPECT_FALSE(scope.allows("/.local/share/icons/x.png", "", ""));
  // A folder outside home still passes when home is empty.
  EXPECT_TRUE(scope.allows("/usr/share/icons/x.png", "", ""));
}

// The application's answer to a second launch, before the window exists.
TEST(ShowMainWindow, WithoutAWindowDoesNothing) {
  framework::AppContext context;
  context.identifier = "com.norvik.corvane";
  context.deep_link_schemes = {"corvane"};
  // A headless app over a context with no windows: the call finds no main window to show.
  auto app = framework::testing::headless_app(std::move(context), framework::PathResolver("com.norvik.corvane"));
  auto before = base::ActivityLog::instance().snapshot().entries.size();
  corvane::show_main_window(app);
  EXPECT_EQ(base::ActivityLog::instance().snapshot().entries.size(), before);
}

}  // namespace
