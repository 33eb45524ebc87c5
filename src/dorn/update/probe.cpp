#include "dorn/update/probe.h"

#include <algorithm>

#include "base/log.h"
#include "dorn/core/device_table.h"

namespace dorn::update {
namespace {

constexpr std::string_view kLog = "dorn_update::probe";

}  // namespace

bool probe_cable_side(const ProbeCalls& calls) {
  {
    auto bridge = calls.open_bridge();
    if (bridge) return false;  // closed again as it goes out of scope
    const auto& error = bridge.error();
    if (error.is<wired::WiredError::AccessDenied>()) {
      base::debug(kLog, "a bootloader is present but refused to open: {}", error.text());
      return false;
    }
    if (!error.is<wired::WiredError::NoBootloader>())
      base::warn(kLog, "a bootloader is present but could not be opened: {}", error.text());
  }
  auto listed = calls.list_keyboards();
  if (!listed) {
    base::debug(kLog, "could not look at what is plugged in: {}", listed.error().text());
    return true;
  }
  return std::ranges::none_of(*listed, [](const core::UsbDeviceInfo& d) {
    return d.model == uint8_t(core::KeyboardModel::WirelessPellion) && d.mode == core::kNotBootloader;
  });
}

bool probe_cable_side() {
  return probe_cable_side(ProbeCalls{[] { return wired::Bridge::open(); }, [] { return core::list_keyboards(); }});
}

}  // namespace dorn::update
