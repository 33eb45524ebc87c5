#pragma once
// The application's self-update: the update found by the last check, if any.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/sync.h"

namespace corvane {

struct UpdateInfo {
  std::string version;
};

struct PendingUpdate {
  static constexpr std::string_view kTypePath = "corvane_lib::update::PendingUpdate";
  base::Mutex<std::optional<UpdateInfo>> found;
};

}  // namespace corvane

template <>
struct base::json::Describe<corvane::UpdateInfo> {
  static constexpr std::string_view name = "UpdateInfo";
  static constexpr auto fields = std::tuple{field("version", &corvane::UpdateInfo::version)};
};

#include "app/shell/command_result.h"
#include "framework/app.h"

namespace corvane {

// app_version, check_for_update (the network), get_pending_update, install_update (the network).
CommandRows update_commands();

// Setup step: registers `PendingUpdate`.
void setup_update(const framework::App& app);

}  // namespace corvane
