#include "dorn/update/probe.h"

#include <algorithm>
#include <charconv>

#include "base/log.h"
#include "dorn/core/device_table.h"

namespace dorn::update {
namespace {

constexpr std::string_view kLog = "dorn_update::probe";

// One decimal part of a version: digits only, 32 bits.
std::optional<uint32_t> version_part(std::string_view part) {
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (part.empty() || ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
  return value;
}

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

std::optional<Version> parse_version(std::string_view text) {
  // What follows the first '-' or '+' is a pre-release or build suffix.
  text = text.substr(0, text.find_first_of("-+"));
  uint32_t numbers[3];
  for (size_t i = 0; i < 3; ++i) {
    const size_t dot = text.find('.');
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;  // fewer than three parts
    const auto number = version_part(text.substr(0, dot));
    if (!number) return std::nullopt;
    numbers[i] = *number;
    if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
  }
  return Version{numbers[0], numbers[1], numbers[2]};
}

std::optional<std::string> half_result_text(wired::ConfirmCode rc, core::Half half) {
  using Code = wired::ConfirmCode::Kind;
  const auto name = wired::to_string(half);
  if (!rc.known()) return fmt::format("The bootloader returned an unknown code for the {} half ({}).", name, rc.raw);
  switch (static_cast<Code>(rc.raw)) {
    case Code::Ok: return std::nullopt;
    case Code::Timeout: return fmt::format("The {} half did not answer the bootloader within 2 s.", name);
    case Code::Transport: return fmt::format("The {} half could not be reached.", name);
    case Code::BadReply: return fmt::format("The {} half sent an unreadable answer.", name);
  }
  return std::nullopt;
}

}  // namespace dorn::update
