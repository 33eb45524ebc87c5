#pragma once
// The application's built-in context: everything the framework needs to build
// the application, made from constants by the application at start-up.

#include <cstdint>
#include <string>
#include <vector>

#include "framework/assets.h"
#include "framework/scope.h"

namespace framework {

struct PackageIdentity {
  std::string name;         // "Corvane"
  std::string version;      // "2.1.1"
  std::string authors;
  std::string description;
  std::string program_name;  // "corvane"
};

struct WindowConfig {
  std::string label;  // "main"
  std::string page;   // "index.html", served from the asset store
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
};

// RGBA pixels, row by row, no padding.
struct IconPixels {
  std::vector<std::uint8_t> rgba;
  int width = 0;
  int height = 0;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of the minisign public-key file
};

// The framework and plugin operations the page may call, each limited to one
// window label and to pages of the private scheme.
struct AllowEntry {
  std::string command;  // "plugin:opener|open_url", "plugin:window|set_always_on_top", ...
  std::string window;   // "main"
};

struct AppContext {
  PackageIdentity package;
  std::string identifier;  // reverse-domain; names the configuration, data and cache folders
  std::vector<WindowConfig> windows;
  AssetStore assets;
  AssetScope asset_scope;
  IconPixels window_icon;
  std::vector<std::string> deep_link_schemes;  // {"corvane"}
  UpdaterConfig updater;
  std::vector<AllowEntry> allow_list;
  std::vector<std::string> opener_url_scope;  // "mailto:*", "tel:*", "http://*", "https://*"
  // Private scheme and host the pages are served from.
  std::string scheme = "corvane";
  std::string host = "localhost";
  // The script hash list carried for a content security policy (not applied).
  std::vector<std::string> script_hashes;

  const WindowConfig* window(std::string_view label) const;
  // Whether the allow-list lets window `label` call `command`.
  bool allows(std::string_view command, std::string_view label) const;
  // Whether the opener may hand `url` to the system (opener_url_scope).
  bool opener_allows(std::string_view url) const;
  // The address of a page of the private scheme ("corvane://localhost/index.html").
  std::string page_url(std::string_view page) const;
};

}  // namespace framework
