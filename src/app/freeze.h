#pragma once
// Diagnostics' freeze notice: the last keyboard freeze reported, shown until dismissed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/boxed.h"
#include "base/json.h"
#include "base/sync.h"

namespace corvane {

struct FreezeNotice {
  std::string device_id;
  uint8_t freezes = 0;
};

// null without a notice, else {"device_id": text, "freezes": number}.
base::json::Json freeze_notice_json(const std::optional<FreezeNotice>& notice);

struct FreezeState {
  static constexpr std::string_view kTypePath = "corvane_lib::freeze::FreezeState";
  Boxed<base::Mutex<std::optional<FreezeNotice>>> notice;
};

}  // namespace corvane

#include "app/command_result.h"
#include "framework/app.h"

namespace corvane {

// Command bodies (tasks).
CommandResult save_freeze_report(const framework::App& app, std::string written, std::string stamp);
CommandResult send_freeze_report(const framework::App& app, std::string written, std::string stamp);

}  // namespace corvane
