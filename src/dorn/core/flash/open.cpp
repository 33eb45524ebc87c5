#include "dorn/core/flash/open.h"

#include <cerrno>

#include "base/log.h"

namespace dorn::core {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLog = "dorn_core::flash";
constexpr auto kRetryEvery = 250ms;
constexpr auto kRetryFor = 3s;

bool permission_denied(const UsbError& e) {
  return e.kind == UsbError::Kind::PermissionDenied || e.code == EACCES || e.code == EPERM;
}

}  // namespace

std::expected<UsbHandle, TransportError> open_bootloader(uint8_t bus, uint8_t address, base::Clock& clock) {
  std::optional<base::SteadyTime> first_refusal;
  for (;;) {
    auto dev = UsbHandle::open(bus, address, clock);
    if (dev) return std::move(*dev);
    if (!permission_denied(dev.error())) return std::unexpected(TransportError::Usb{dev.error()});
    const auto now = clock.now();
    if (!first_refusal) first_refusal = now;
    if (now - *first_refusal >= kRetryFor) return std::unexpected(TransportError::AccessDenied{dev.error()});
    base::debug(kLog, "no permission to open the bootloader yet ({}); trying again", dev.error().text());
    clock.sleep_for(kRetryEvery);
  }
}

}  // namespace dorn::core
