#pragma once
// The cloud configurator client's states: the service cache folder and the layouts known to be
// private.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "app/boxed.h"
#include "app/command_result.h"
#include "base/sync.h"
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
  Boxed<base::Mutex<std::set<std::string>>> ids;
};

// Command bodies.
CommandResult get_layout(const framework::App& app, std::string layout_id, std::string revision_id,
                         std::string geometry, Cache& cache, AccountStore& account, PrivateLayouts& private_layouts);
CommandResult get_metadata(const framework::App& app, Cache& cache);
CommandResult get_key_icon(const framework::App& app, std::string icon, std::string theme, Cache& cache);
CommandResult flash_check_vexa(const framework::App& app, Cache& cache);

}  // namespace corvane
