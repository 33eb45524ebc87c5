#pragma once
// A USB device opened through libusb (Linux usbfs), for the bootloaders and the bridge.
//
// Each handle owns its libusb context and one event thread ("dorn-usb-events") that runs libusb's
// event handling only while a transfer is in flight. A transfer is submitted asynchronously and its
// caller waits for the completion on a `base::Clock`; when the time-out passes on that clock the
// transfer is cancelled and reported as cancelled (the text users see for a time-out). So a device
// that never answers fails after its time-out on the real clock, and at once when a test moves a
// manual clock past it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "base/clock.h"
#include "dorn/core/transport_error.h"

struct libusb_device_handle;

namespace dorn::core {

// The setup packet of a control transfer without its length (the data span gives it).
struct ControlRequest {
  uint8_t bmRequestType = 0;  // bit 7 set: device to host
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
};

class UsbHandle {
 public:
  // Opens the device at `bus` and `address` read-write. Permission problems come back with kind
  // PermissionDenied (errno EACCES), a device that is not (or no longer) there with Disconnected.
  [[nodiscard]] static std::expected<UsbHandle, UsbError> open(uint8_t bus, uint8_t address,
                                                               base::Clock& clock = base::real_clock());

  UsbHandle(UsbHandle&&) noexcept;
  UsbHandle& operator=(UsbHandle&&) noexcept;
  // Releases the claimed interfaces, stops the event thread and closes the device.
  ~UsbHandle();

  uint16_t vid() const;
  uint16_t pid() const;
  base::Clock& clock() const;

  // Claims an interface, first detaching any kernel driver other than usbfs from it (usbfs's
  // disconnect-and-claim).
  [[nodiscard]] std::expected<void, UsbError> claim_interface(uint8_t number);
  [[nodiscard]] std::expected<void, UsbError> release_interface(uint8_t number);

  // Control transfer with data from the device: at most `buffer.size()` bytes; returns how many
  // came (a short answer is not an error here).
  [[nodiscard]] std::expected<size_t, UsbTransferError> control_in(const ControlRequest& request,
                                                                   std::span<uint8_t> buffer,
                                                                   std::chrono::milliseconds timeout);
  // Control transfer with data to the device (none for an empty span); returns the bytes taken.
  [[nodiscard]] std::expected<size_t, UsbTransferError> control_out(const ControlRequest& request,
                                                                    std::span<const uint8_t> data,
                                                                    std::chrono::milliseconds timeout);
  // Bulk transfers on one endpoint; `bulk_in` returns as soon as the device sent anything.
  [[nodiscard]] std::expected<size_t, UsbTransferError> bulk_in(uint8_t endpoint, std::span<uint8_t> buffer,
                                                                std::chrono::milliseconds timeout);
  // Bulk IN that ends at `timeout`: the transfer is cancelled then and what arrived before the
  // cancel is returned, marked as timed out. A zero-length completion is 0 bytes, not timed out.
  struct BulkRead {
    size_t length = 0;
    bool timed_out = false;
  };
  [[nodiscard]] std::expected<BulkRead, UsbTransferError> bulk_in_until(uint8_t endpoint, std::span<uint8_t> buffer,
                                                                        std::chrono::milliseconds timeout);
  [[nodiscard]] std::expected<size_t, UsbTransferError> bulk_out(uint8_t endpoint, std::span<const uint8_t> data,
                                                                 std::chrono::milliseconds timeout);

  // The open libusb handle, for requests this class does not wrap (descriptors).
  libusb_device_handle* raw() const;

  struct Impl;

 private:
  explicit UsbHandle(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A libusb error code as the USB layer's error, with what was being done.
[[nodiscard]] UsbError usb_error_from_libusb(int code, std::string_view doing);
// A libusb error code from submitting a transfer as a transfer error.
[[nodiscard]] UsbTransferError transfer_error_from_libusb(int code);

}  // namespace dorn::core
