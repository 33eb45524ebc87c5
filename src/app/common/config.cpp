#include "app/common/config.h"

namespace corvane {

framework::WindowConfig main_window_config() {
  framework::WindowConfig window;
  window.label = "main";
  window.page = "index.html";
  window.title = kProductName;
  window.width = 960;
  window.height = 680;
  window.min_width = 640;
  window.min_height = 480;
  window.visible = false;  // setup shows it, minimized first when asked
  return window;
}

framework::AssetScope asset_scope() {
  return framework::AssetScope({
      "/usr/share/icons/**",
      "/usr/share/pixmaps/**",
      "/usr/share/app-install/icons/**",
      "$HOME/.local/share/icons/**",
      "$HOME/.local/share/flatpak/exports/share/icons/**",
      "/var/lib/flatpak/exports/share/icons/**",
      "/snap/**/meta/gui/**",
      "$LOCALDATA/corvane/app-icons/**",
  });
}

framework::UpdaterConfig updater_config() {
  // The feed's application segment is the identifier with its dots as hyphens.
  return framework::UpdaterConfig{
      .endpoints =
          {
              "https://updates.corvane.app/update/norvik/com-norvik-corvane/"
              "{{target}}-{{arch}}-{{bundle_type}}/{{current_version}}",
              "https://updates.corvane.app/update/norvik/com-norvik-corvane/{{target}}-{{arch}}/{{current_version}}",
          },
      // Base64 of the release key's minisign public-key file (comment line and key line, key id
      // 3847E0A8AA278F41). Its secret half is kept outside the repository; scripts/sign-release signs with it.
      .pubkey = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMzg0N0UwQThBQTI3OEY0MQpSV1JCanllcXFPQkhPS3VaOGhy"
                "Rk83Zk5BZDJ4STZtZmU2VnR5cGFjTDlSWkwwTTFMUjEyek5LZwo=",
  };
}

std::vector<framework::AllowEntry> allow_list() {
  // Only what the interface uses; every other framework operation is refused.
  return {
      {"plugin:window|set_always_on_top", "main"},
      {"plugin:opener|open_url", "main"},
      {"plugin:dialog|open", "main"},
  };
}

framework::AppContext generated_context(framework::AssetTable assets, std::vector<std::string> script_hashes) {
  framework::AppContext context;
  context.package = framework::PackageIdentity{
      .name = kProductName,
      .version = kVersion,
      .authors = "Norvik",
      .description = "Companion app for Norvik keyboards",
      .program_name = "corvane",
  };
  context.identifier = kIdentifier;
  context.windows = {main_window_config()};
  context.assets = framework::AssetStore(assets);
  context.asset_scope = asset_scope();
  auto icon = corvane_window_icon_rgba();
  context.window_icon = framework::IconPixels{{icon.begin(), icon.end()}, 32, 32};
  context.deep_link_schemes = {"corvane"};
  context.updater = updater_config();
  context.allow_list = allow_list();
  context.opener_url_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  context.script_hashes = std::move(script_hashes);
  return context;
}

framework::AppContext build_app_context() { return generated_context(corvane_ui_assets(), {}); }

}  // namespace corvane
