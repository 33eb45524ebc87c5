#pragma once
// The cloud configurator client's states: the service cache folder and the layouts known to be
// private.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_result.h"
#include "app/events.h"
#include "base/sync.h"
#include "cvn/vexa/layout_cache.h"
#include "framework/app.h"

namespace corvane {

struct AccountStore;

// The service cache folder: "layouts", "icons", "metadata.json" (and its temporary sibling).
struct Cache {
  static constexpr std::string_view kTypePath = "corvane_lib::vexa::Cache";
  std::filesystem::path dir;
};

// Ids of the layouts whose last load ended with the service's private-layout answer.
struct PrivateLayouts {
  base::Mutex<std::set<std::string>> ids;
};

// A text made safe for a file name: every character (not byte) that is not an ASCII letter or digit
// becomes one "_". Names the layout-cache files and the heat maps.
using cvn::vexa::safe_file_part;

// get_layout, get_metadata, get_key_icon, flash_check_vexa: each waits on the service or its cache.
CommandRows vexa_commands();

// "key-icon-updated": a refreshed key picture that differs from the one the page was given.
EventRows vexa_events();

// Setup steps: `Cache` in the cache directory; `PrivateLayouts`.
std::expected<void, std::string> setup_vexa_cache(const framework::App& app);
void setup_private_layouts(const framework::App& app);

// Clear step "Vexa cache": "layouts", "icons", metadata.json.tmp, metadata.json (first error ends it).
void clear_vexa_cache(const framework::App& app, std::vector<std::string>& failures);

}  // namespace corvane
