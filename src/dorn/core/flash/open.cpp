/*
 * Retries an open that the system refuses for lack of permission, and opens USB bootloaders
 * through that retry. `retry_while_refused` calls an attempt until it succeeds or fails another
 * way. `open_bootloader` wraps `UsbHandle::open` in such an attempt, keeping the opened handle in
 * an optional the attempt fills.
 */
#include "dorn/core/flash/open.h"

#include <cerrno>
#include <optional>

#include "base/log.h"

namespace dorn::core {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLog = "dorn_core::flash";
constexpr auto kRetryEvery = 250ms;
constexpr auto kRetryFor = 3s;

}  // namespace

bool permission_denied(const UsbError& e) {
  return e.kind == UsbError::Kind::PermissionDenied || e.code == EACCES || e.code == EPERM;
}

std::expected<void, TransportError> retry_while_refused(
    base::Clock& clock, const std::function<std::expected<void, TransportError>()>& attempt) {
  // Set at the first refusal, not at the call, so time spent before any refusal does not count
  // toward kRetryFor.
  std::optional<base::SteadyTime> first_refusal;
  for (;;) {
    auto opened = attempt();
    if (opened || !opened.error().is<TransportError::AccessDenied>()) return opened;
    const auto now = clock.now();
    if (!first_refusal) first_refusal = now;
    // With instant attempts, refusals come at 0, 250, …, 3000 ms, and the thirteenth returns its
    // AccessDenied.
    if (now - *first_refusal >= kRetryFor) return opened;
    base::debug(kLog, "no permission to open the bootloader yet ({}); trying again",
                opened.error().get<TransportError::AccessDenied>()->error.text());
    clock.sleep_for(kRetryEvery);
  }
}

std::expected<UsbHandle, TransportError> open_bootloader(uint8_t bus, uint8_t address, base::Clock& clock) {
  std::optional<UsbHandle> handle;
  auto opened = retry_while_refused(clock, [&]() -> std::expected<void, TransportError> {
    auto dev = UsbHandle::open(bus, address, clock);
    if (!dev) {
      // Only permission errors become AccessDenied and keep the loop going; any other error ends
      // it at once as Usb.
      if (permission_denied(dev.error())) return std::unexpected(TransportError::AccessDenied{dev.error()});
      return std::unexpected(TransportError::Usb{dev.error()});
    }
    handle.emplace(std::move(*dev));
    return {};
  });
  if (!opened) return std::unexpected(opened.error());
  // `handle` is set here, since the attempt returns success only after emplacing it.
  return std::move(*handle);
}

}  // namespace dorn::core
