#pragma once
// USB access through the kernel's sysfs view (libudev): listing attached devices and receiving
// hot-plug events from the udev netlink socket.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <variant>
#include <vector>

#include "dorn/core/transport_error.h"

struct udev;
struct udev_device;
struct udev_monitor;

namespace dorn::core {

// One attached USB device as the kernel describes it.
struct UsbDevice {
  uint16_t vid = 0;
  uint16_t pid = 0;
  std::optional<std::string> serial;
  std::string bus_id;          // the bus number as text
  std::vector<uint8_t> ports;  // port chain from the root hub
  uint8_t bus = 0;
  uint8_t address = 0;
  std::string syspath;
};

// Every attached USB device (root hubs included), in the kernel's order. Devices that cannot be
// described are left out with a warning.
[[nodiscard]] std::expected<std::vector<UsbDevice>, UsbError> list_usb_devices();

// Reads the description of one device; none when it is not a USB device or lacks an identity.
[[nodiscard]] std::optional<UsbDevice> describe_usb_device(udev_device* dev);

// The text location of a USB device: bus id, "-", ports joined by "." ("3-1.4"; no ports: "3-").
[[nodiscard]] std::string usb_location(std::string_view bus_id, std::span<const uint8_t> ports);

// Parses a USB device name such as "1-2.10.3" into bus id "1" and ports {2, 10, 3}.
[[nodiscard]] bool parse_usb_sysname(std::string_view sysname, std::string& bus_id, std::vector<uint8_t>& ports);

namespace usb_event {
struct Added { UsbDevice device; };
struct Removed { uint8_t bus; uint8_t address; };
}  // namespace usb_event
using UsbEvent = std::variant<usb_event::Added, usb_event::Removed>;

// Wakes a thread blocked in UsbEventSource::next so it can end. Shared between the source and
// whoever may stop it.
class UsbStopSignal {
 public:
  UsbStopSignal();
  ~UsbStopSignal();
  UsbStopSignal(const UsbStopSignal&) = delete;
  UsbStopSignal& operator=(const UsbStopSignal&) = delete;
  void stop();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The kernel's USB device events, bound before any listing so nothing between the two is lost.
class UsbEventSource {
 public:
  [[nodiscard]] static std::expected<UsbEventSource, UsbError> open();
  UsbEventSource(UsbEventSource&&) noexcept;
  UsbEventSource& operator=(UsbEventSource&&) noexcept;
  ~UsbEventSource();

  // Blocks until the next USB device addition or removal; none once stopped. Events that cannot be
  // read or described, and a failed wait, are logged and skipped: only a stop ends the wait.
  [[nodiscard]] std::optional<UsbEvent> next();
  std::shared_ptr<UsbStopSignal> stop_signal() const { return stop_; }

  // The readiness wait of `next` in place of epoll_wait (epoll descriptor, the ready descriptor out,
  // timeout in ms; returns and sets errno as epoll_wait does). Tests put in one that fails.
  using Wait = std::function<int(int epoll_fd, int* ready_fd, int timeout_ms)>;
  void replace_wait(Wait wait) { wait_ = std::move(wait); }

 private:
  UsbEventSource() = default;
  // The descriptor that is ready (the monitor's or the stop signal's), waiting without a limit.
  int wait_ready();
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
  int epoll_ = -1;
  std::shared_ptr<UsbStopSignal> stop_;
  Wait wait_;
};

}  // namespace dorn::core
