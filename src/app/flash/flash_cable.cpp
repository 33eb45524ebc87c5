// The wired flash of one bootloader, as a driver of named steps:
//   1. wait 500 ms, so the bootloader's node has settled after its arrival;
//   2. refuse what never goes through a bootloader (a bundle, a keyboard that is not in reset mode);
//   3. find the device on the bus by its ids and, when known, the location it arrived at;
//   4. tell its bootloader from its ids (the device table's row: kind, description, flash base);
//   5. open it (a refused open is tried again for up to 3 s: udev may not have applied its rules yet);
//   6. check the image against the row (an image built for another flash base would brick it);
//   7. write it with the bootloader's protocol.
// Nothing is logged here: the flash run task logs the outcome.
#include <chrono>
#include <utility>

#include "app/flash/flash.h"
#include "app/flash/flash_cable.h"
#include "dorn/core/flash/image_check.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using dorn::core::TransportError;
using dorn::core::UsbError;
using dorn::core::UsbTransferError;
using Image = dorn::core::FirmwareImage;

constexpr auto kSettle = 500ms;

FlashFailure fail(FlashErrorKind kind, std::string message) { return FlashFailure{kind, std::move(message)}; }

}  // namespace

FlashFailure flash_failure(const TransportError& error) {
  FlashErrorKind kind = FlashErrorKind::Other;
  if (auto* usb = error.get<TransportError::Usb>()) {
    if (usb->error.kind == UsbError::Kind::Disconnected) kind = FlashErrorKind::Disconnected;
    else if (dorn::core::permission_denied(usb->error)) kind = FlashErrorKind::AccessDenied;
  } else if (auto* transfer = error.get<TransportError::Transfer>()) {
    if (transfer->error.kind == UsbTransferError::Kind::Disconnected) kind = FlashErrorKind::Disconnected;
  } else if (error.is<TransportError::InvalidFirmware>() || error.is<TransportError::IncompatibleFirmware>()) {
    kind = FlashErrorKind::WrongFirmware;
  } else if (error.is<TransportError::AccessDenied>()) {
    kind = FlashErrorKind::AccessDenied;
  }
  return FlashFailure{kind, error.text()};
}

std::expected<void, FlashFailure> cable_flash(const DeviceInfo& target, const PreparedFirmware& firmware,
                                              base::Clock& clock,
                                              const std::function<void(const dorn::core::FlashProgress&)>& progress) {
  clock.sleep_for(kSettle);
  const auto* image = std::get_if<Image>(&firmware.payload);
  if (!image)
    return std::unexpected(fail(FlashErrorKind::WrongFirmware,
                                "A Wireless Pellion bundle is not written through the bootloader flash."));
  const std::string& name = target.friendly_name;
  if (target.kind.is_keyboard())
    return std::unexpected(fail(FlashErrorKind::Other, fmt::format("{} is not in bootloader mode.", name)));

  auto devices = dorn::core::list_usb_devices();
  if (!devices)
    return std::unexpected(fail(FlashErrorKind::Other, fmt::format("Could not list USB devices: {}", devices.error().text())));
  const dorn::core::UsbDevice* found = nullptr;
  for (const auto& d : *devices) {
    if (d.vid != target.vid || d.pid != target.pid) continue;
    if (target.port && dorn::core::usb_location(d.bus_id, d.ports) != *target.port) continue;
    found = &d;
    break;
  }
  if (!found) return std::unexpected(fail(FlashErrorKind::Disconnected, fmt::format("{} is no longer attached.", name)));
  const std::string location = dorn::core::usb_location(found->bus_id, found->ports);

  const auto* bootloader = dorn::core::find_bootloader(found->vid, found->pid);
  if (!bootloader) return std::unexpected(fail(FlashErrorKind::Other, fmt::format("{} is not a supported bootloader.", name)));
  const auto kind = bootloader->bootloader_kind();

  // HalfKay is written through its hidraw node, which flash_halfkay opens itself (with the same
  // patience for udev's rules, and without claiming the USB interface); the DfuSe loaders through
  // usbfs.
  std::optional<dorn::core::UsbHandle> handle;
  if (kind != dorn::core::BootloaderKind::Halfkay) {
    auto opened = dorn::core::open_bootloader(found->bus, found->address, clock);
    if (!opened) {
      auto* usb = opened.error().get<TransportError::Usb>();
      if (!usb) return std::unexpected(flash_failure(opened.error()));
      auto k = usb->error.kind == UsbError::Kind::Disconnected ? FlashErrorKind::Disconnected : FlashErrorKind::Other;
      return std::unexpected(fail(k, fmt::format("Could not open {}: {}", name, usb->error.text())));
    }
    handle.emplace(std::move(*opened));
  }

  if (auto ok = dorn::core::check_image(*image, *bootloader); !ok) return std::unexpected(flash_failure(ok.error()));

  std::expected<void, TransportError> written;
  if (kind == dorn::core::BootloaderKind::Halfkay) {
    auto* hex = image->get<Image::IntelHex>();
    if (!hex) return std::unexpected(flash_failure(TransportError::InvalidFirmware{"HALFKAY requires Intel HEX firmware (.hex file)"}));
    written = dorn::core::flash_halfkay(hex->data, bootloader->vid, bootloader->pid, location, progress, clock);
  } else {
    const std::vector<uint8_t>* data = nullptr;
    if (image->is<Image::IntelHex>())
      return std::unexpected(flash_failure(TransportError::InvalidFirmware{"Intel HEX cannot be flashed via DFU"}));
    if (auto* dfu = image->get<Image::DfuBinary>()) data = &dfu->image.data;
    if (auto* dual = image->get<Image::EmberlokDual>())
      data = dual->first.pid != found->pid && dual->second.pid == found->pid ? &dual->second.data : &dual->first.data;
    written = dorn::core::flash_dfu(*handle, *data, bootloader->flash_base, progress);
  }
  if (!written) return std::unexpected(flash_failure(written.error()));
  return {};
}

}  // namespace corvane
