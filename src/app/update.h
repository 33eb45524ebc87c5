#pragma once
// The application's self-update: the update found by the last check, if any.

#include <optional>
#include <string>
#include <string_view>

#include "app/boxed.h"
#include "base/sync.h"

namespace corvane {

struct UpdateInfo {
  std::string version;
};

struct PendingUpdate {
  static constexpr std::string_view kTypePath = "corvane_lib::update::PendingUpdate";
  Boxed<base::Mutex<std::optional<UpdateInfo>>> found;
};

}  // namespace corvane

#include "app/command_result.h"
#include "framework/app.h"

namespace corvane {

// Command bodies.
CommandResult app_version(const framework::App& app);
CommandResult get_pending_update(PendingUpdate& pending);
CommandResult check_for_update(const framework::App& app);                          // task
CommandResult install_update(const framework::App& app, PendingUpdate& pending);   // task

}  // namespace corvane
