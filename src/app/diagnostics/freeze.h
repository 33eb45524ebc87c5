#pragma once
// Diagnostics' freeze notice: the last keyboard freeze reported, shown until dismissed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/sync.h"

namespace corvane {

struct FreezeNotice {
  std::string device_id;
  uint8_t freezes = 0;
};

struct FreezeState {
  static constexpr std::string_view kTypePath = "corvane_lib::freeze::FreezeState";
  base::Mutex<std::optional<FreezeNotice>> notice;
};

}  // namespace corvane

template <>
struct base::json::Describe<corvane::FreezeNotice> {
  static constexpr std::string_view name = "FreezeNotice";
  static constexpr auto fields = std::tuple{field("device_id", &corvane::FreezeNotice::device_id),
                                            field("freezes", &corvane::FreezeNotice::freezes)};
};

#include "app/shell/command_result.h"
#include "framework/app.h"

namespace corvane {

// get_freeze_notice, save_freeze_report (a file dialog), send_freeze_report (the network).
CommandRows freeze_commands();

// Setup step: registers `FreezeState`.
void setup_freeze(const framework::App& app);

}  // namespace corvane
