#include "dorn/core/flash/halfkay.h"

#include <hidapi.h>
#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "dorn/core/flash/open.h"
#include "dorn/core/hid_library.h"

namespace dorn::core {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLog = "dorn_core::flash::halfkay";
constexpr int kAttempts = 5;
constexpr auto kRetryWait = 500ms;
constexpr auto kAfterFirstBlock = 2s;  // the bootloader erases the whole flash on the first block
constexpr auto kAfterBlock = 10ms;
constexpr auto kBeforeRestart = 1s;
constexpr auto kNodeWait = 3s;  // for the HID node of a bootloader just announced
constexpr std::chrono::milliseconds kNodePollSlice = 100ms;

struct CloseHid {
  void operator()(hid_device* d) const { hid_close(d); }
};
using HidHandle = std::unique_ptr<hid_device, CloseHid>;

// The USB ids of the bootloader being looked for.
struct Ids {
  uint16_t vid;
  uint16_t pid;
};

// The HalfKay interfaces, in the library's order, with the location of each one's USB device.
std::vector<std::pair<std::string, std::optional<std::string>>> halfkay_paths(Ids ids) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  udev* u = udev_new();
  hid_device_info* list = hid_enumerate(ids.vid, ids.pid);
  for (auto* d = list; d; d = d->next) {
    if (d->vendor_id != ids.vid || d->product_id != ids.pid || !d->path) continue;
    out.emplace_back(d->path, u ? hidraw_location(u, d->path) : std::nullopt);
  }
  hid_free_enumeration(list);
  if (u) udev_unref(u);
  return out;
}

// Whether a HalfKay bootloader's USB device is at `location` ("1-3.2").
bool halfkay_usb_at(udev* u, Ids ids, const std::string& location) {
  udev_device* dev = udev_device_new_from_subsystem_sysname(u, "usb", location.c_str());
  if (!dev) return false;
  const auto id = [&](const char* name) {
    const char* text = udev_device_get_sysattr_value(dev, name);
    return text ? std::strtoul(text, nullptr, 16) : 0UL;
  };
  const bool halfkay = id("idVendor") == ids.vid && id("idProduct") == ids.pid;
  udev_device_unref(dev);
  return halfkay;
}

// The HID node of the HalfKay device at `location` (another HalfKay keyboard may be plugged in
// too), or of the first one. The bootloader's USB device is announced before the kernel has made its
// HID node, so a flash that starts on the announcement finds the USB device without the node: it
// then waits for the node on a udev monitor of hidraw (bound before the second look, so that no
// arrival falls between the two), for at most kNodeWait on `clock`. The monitor is polled in short
// slices so that the time is read from the clock rather than from poll's own timer.
std::optional<std::string> find_halfkay_node(Ids ids, const std::optional<std::string>& location, base::Clock& clock) {
  // A node is listed as soon as the kernel has made its device, which may be before its file is
  // in /dev: a listed node without its file counts as not there yet.
  const auto matching = [&]() -> std::optional<std::string> {
    const auto paths = halfkay_paths(ids);
    const auto it = std::ranges::find_if(paths, [&](const auto& p) {
      return (!location || p.second == location) && ::access(p.first.c_str(), F_OK) == 0;
    });
    if (it == paths.end()) return std::nullopt;
    return it->first;
  };
  auto found = matching();
  if (found || !location) return found;
  udev* u = udev_new();
  udev_monitor* monitor = u && halfkay_usb_at(u, ids, *location) ? udev_monitor_new_from_netlink(u, "udev") : nullptr;
  if (monitor && udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr) >= 0 &&
      udev_monitor_enable_receiving(monitor) >= 0) {
    found = matching();
    if (!found) base::debug(kLog, "HALFKAY: waiting for the HID node of the bootloader at {}", *location);
    const auto deadline = clock.now() + kNodeWait;
    while (!found) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.now());
      if (left.count() <= 0) break;
      pollfd fd{udev_monitor_get_fd(monitor), POLLIN, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(std::min(left, kNodePollSlice).count()));
      if (ready < 0 && errno != EINTR) break;
      if (ready > 0)
        if (udev_device* event = udev_monitor_receive_device(monitor)) udev_device_unref(event);
      found = matching();
    }
  }
  if (monitor) udev_monitor_unref(monitor);
  if (u) udev_unref(u);
  return found;
}

// Opens the node read-write. A node udev has not yet handed to the user refuses with EACCES (or
// EPERM): that refusal is waited out as for the USB bootloaders; any other failure is the library's.
std::expected<HidHandle, TransportError> open_halfkay(Ids ids, const std::optional<std::string>& location, base::Clock& clock) {
  const auto node = find_halfkay_node(ids, location, clock);
  if (!node) {
    const std::string none = location ? fmt::format("no HalfKay bootloader at {}", *location) : "no HalfKay bootloader found";
    return std::unexpected(TransportError::Hid{HidError{none, std::nullopt}});
  }
  HidHandle handle;
  auto opened = retry_while_refused(clock, [&]() -> std::expected<void, TransportError> {
    errno = 0;
    hid_device* dev = hid_open_path(node->c_str());
    if (dev) {
      handle.reset(dev);
      return {};
    }
    const int err = errno;
    auto error = hid_library_error(nullptr, "failed to open the device", err);
    if (err == EACCES || err == EPERM) return std::unexpected(TransportError::AccessDenied{UsbError::from_errno(error.text(), err)});
    return std::unexpected(TransportError::Hid{std::move(error)});
  });
  if (!opened) return std::unexpected(opened.error());
  return handle;
}

// Writes one report, trying up to five times. The restart report (`last`) may find the device
// already gone, which is no failure.
std::expected<void, TransportError> send_report(hid_device* dev, const HalfkayReport& report, bool last,
                                                base::Clock& clock) {
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (hid_write(dev, report.data(), report.size()) == static_cast<int>(report.size())) return {};
    if (!last)
      base::warn(kLog, "HALFKAY: send failed (attempt {}/{}): {}", attempt, kAttempts,
                 hid_library_error(dev, "write failed", 0).text());
    clock.sleep_for(kRetryWait);
  }
  if (last) return {};
  return std::unexpected(TransportError::Dfu{fmt::format("failed to send HID packet after {} retries", kAttempts)});
}

}  // namespace

HalfkayReport halfkay_block_report(std::span<const uint8_t> image, uint16_t address) {
  HalfkayReport r;
  r.fill(0xFF);
  r[0] = 0;
  r[1] = static_cast<uint8_t>(address);
  r[2] = static_cast<uint8_t>(address >> 8);
  const size_t end = std::min({image.size(), size_t{address} + kHalfkayBlockSize, kHalfkayFlashEnd});
  if (address < end) std::copy(image.begin() + address, image.begin() + static_cast<std::ptrdiff_t>(end), r.begin() + 3);
  return r;
}

HalfkayReport halfkay_restart_report() {
  HalfkayReport r{};
  r[1] = 0xFF;
  r[2] = 0xFF;
  return r;
}

std::expected<void, TransportError> flash_halfkay(std::span<const uint8_t> image, uint16_t vid, uint16_t pid,
                                                  const std::optional<std::string>& location,
                                                  const FlashProgressFn& progress, base::Clock& clock) {
  const auto report = [&](FlashPhase phase, uint64_t bytes, uint64_t total) {
    if (progress) progress(FlashProgress{phase, bytes, total});
  };
  // Never cut an image short: anything but erased bytes in the bootloader's area means the image is
  // not for this flash (an STM32 HEX, a larger chip's).
  if (image.size() > kHalfkayFlashEnd &&
      !std::all_of(image.begin() + kHalfkayFlashEnd, image.end(), [](uint8_t b) { return b == 0xFF; }))
    return std::unexpected(
        TransportError::InvalidFirmware{fmt::format("firmware too large: {} bytes exceeds flash capacity", image.size())});

  if (!start_hid_library())
    return std::unexpected(TransportError::Hid{hid_library_error(nullptr, "failed to start hidapi", errno)});
  auto dev = open_halfkay(Ids{vid, pid}, location, clock);
  if (!dev) return std::unexpected(dev.error());

  for (size_t address = 0; address < kHalfkayFlashEnd; address += kHalfkayBlockSize) {
    base::debug(kLog, "HALFKAY: writing sector at {:#06x}", address);
    if (auto sent = send_report(dev->get(), halfkay_block_report(image, static_cast<uint16_t>(address)), false, clock);
        !sent)
      return sent;
    clock.sleep_for(address == 0 ? kAfterFirstBlock : kAfterBlock);
    report(FlashPhase::Writing, address + kHalfkayBlockSize, kHalfkayFlashEnd);
  }
  clock.sleep_for(kBeforeRestart);
  report(FlashPhase::Resetting, 0, 0);
  (void)send_report(dev->get(), halfkay_restart_report(), true, clock);
  report(FlashPhase::Complete, 0, 0);
  return {};
}

}  // namespace dorn::core
