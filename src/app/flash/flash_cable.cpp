// The wired flash of one bootloader, as a driver of named steps:
//   1. wait 500 ms, so the bootloader's node has settled after its arrival;
//   2. refuse what never goes through a bootloader (a bundle, a keyboard that is not in reset mode);
//   3. find the device on the bus by its ids and, when known, the location it arrived at;
//   4. tell its bootloader from its ids;
//   5. open it (a refused open is tried again for up to 3 s: udev may not have applied its rules yet);
//   6. check the image against the device (an image built for another flash base would brick it);
//   7. write it with the bootloader's protocol.
// Nothing is logged here: the flash run task logs the outcome.
#include <chrono>
#include <utility>

#include "app/flash/flash.h"
#include "app/flash/flash_cable.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using dorn::core::TransportError;
using dorn::core::UsbError;
using dorn::core::UsbTransferError;
using Image = dorn::core::FirmwareImage;

constexpr auto kSettle = 500ms;

struct KnownBootloader {
  uint16_t vid, pid;
  dorn::core::BootloaderKind kind;
  std::string_view description;
};

constexpr KnownBootloader kBootloaders[] = {
    {0x0483, 0xDF11, dorn::core::BootloaderKind::Stm32Dfu, "Keyboard in Reset Mode (STM32 DFU)"},
    {0x2E8B, 0x0791, dorn::core::BootloaderKind::EmberlokStm32, "Pellion (Emberlok STM32)"},
    {0x2E8B, 0x2000, dorn::core::BootloaderKind::EmberlokStm32, "Skelmir QV Aurel (Emberlok)"},
    {0x2E8B, 0x2001, dorn::core::BootloaderKind::EmberlokStm32, "Skelmir QV Nimb (Emberlok)"},
    {0x2E8B, 0x2002, dorn::core::BootloaderKind::EmberlokStm32, "Skelmir QV Original (Emberlok)"},
    {0x2E8B, 0x2003, dorn::core::BootloaderKind::EmberlokStm32, "Quarrender (Emberlok)"},
    {0x2E8B, 0x1791, dorn::core::BootloaderKind::EmberlokGd32, "Pellion (Emberlok GD32)"},
    {0x2E8B, 0x0792, dorn::core::BootloaderKind::EmberlokV2, "Wireless Pellion (Emberlok)"},
    {0x16C0, 0x0478, dorn::core::BootloaderKind::Halfkay, "Skelmir QV (HALFKAY)"},
};

constexpr uint32_t kBaseLow = 0x08000000;
constexpr uint32_t kBaseLoader = 0x08002000;
constexpr uint32_t kBaseWireless = 0x08004000;

uint32_t device_base(dorn::core::BootloaderKind kind) { return dorn::core::flash_base(kind); }

// The flash base an image's suffix says it was built for; none for ids this table does not know.
std::optional<uint32_t> image_base(uint16_t vid, uint16_t pid) {
  if ((vid == 0x0483 && pid == 0xDF11) || (vid == 0x16C0 && pid == 0x0478)) return kBaseLow;
  if (vid != 0x2E8B) return std::nullopt;
  switch (pid) {
    case 0x0791: case 0x1791: case 0x2000: case 0x2001: case 0x2002: case 0x2003: return kBaseLoader;
    case 0x0792: return kBaseWireless;
    default: return std::nullopt;
  }
}

bool is_emberlok(dorn::core::BootloaderKind k) {
  return k == dorn::core::BootloaderKind::EmberlokStm32 || k == dorn::core::BootloaderKind::EmberlokGd32 || k == dorn::core::BootloaderKind::EmberlokV2;
}

std::string product(uint16_t pid) { return std::string(dorn::core::product_name(pid)); }

FlashFailure fail(FlashErrorKind kind, std::string message) { return FlashFailure{kind, std::move(message)}; }

}  // namespace

std::optional<dorn::core::BootloaderKind> known_bootloader(uint16_t vid, uint16_t pid) {
  for (const auto& b : kBootloaders)
    if (b.vid == vid && b.pid == pid) return b.kind;
  return std::nullopt;
}

std::string_view bootloader_description(uint16_t vid, uint16_t pid) {
  for (const auto& b : kBootloaders)
    if (b.vid == vid && b.pid == pid) return b.description;
  return {};
}

std::expected<void, TransportError> check_image(const Image& image, uint16_t vid, uint16_t pid) {
  const auto kind = known_bootloader(vid, pid).value_or(dorn::core::BootloaderKind::Stm32Dfu);
  auto refuse = [&](std::string firmware) -> std::expected<void, TransportError> {
    return std::unexpected(TransportError::IncompatibleFirmware{std::move(firmware), std::string(bootloader_description(vid, pid))});
  };
  if (image.is<Image::IntelHex>()) {
    if (kind != dorn::core::BootloaderKind::Halfkay) return refuse("Intel HEX firmware (HALFKAY)");
    return {};
  }
  if (auto* dual = image.get<Image::EmberlokDual>()) {
    if (pid != dual->first.pid && pid != dual->second.pid)
      return refuse(fmt::format("dual-image firmware ({} + {})", product(dual->first.pid), product(dual->second.pid)));
    return {};
  }
  const auto& dfu = image.get<Image::DfuBinary>()->image;
  if (auto base = image_base(dfu.vid, dfu.pid); base && *base != device_base(kind))
    return refuse(fmt::format("{} firmware (flash base {:#010x})", product(dfu.pid), *base));
  if (dfu.vid == 0x2E8B && dfu.pid == 0x1972 && !is_emberlok(kind)) return refuse("Quarrender rev B (Emberlok) firmware");
  if (dfu.vid == 0x2E8B && dfu.pid == 0x1969 && is_emberlok(kind)) return refuse("Quarrender rev A (STM32 DFU) firmware");
  return {};
}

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

  auto kind = known_bootloader(found->vid, found->pid);
  if (!kind) return std::unexpected(fail(FlashErrorKind::Other, fmt::format("{} is not a supported bootloader.", name)));

  // HalfKay is written through its hidraw node, which flash_halfkay opens itself (with the same
  // patience for udev's rules, and without claiming the USB interface); the DfuSe loaders through
  // usbfs.
  std::optional<dorn::core::UsbHandle> handle;
  if (*kind != dorn::core::BootloaderKind::Halfkay) {
    auto opened = dorn::core::open_bootloader(found->bus, found->address, clock);
    if (!opened) {
      auto* usb = opened.error().get<TransportError::Usb>();
      if (!usb) return std::unexpected(flash_failure(opened.error()));
      auto k = usb->error.kind == UsbError::Kind::Disconnected ? FlashErrorKind::Disconnected : FlashErrorKind::Other;
      return std::unexpected(fail(k, fmt::format("Could not open {}: {}", name, usb->error.text())));
    }
    handle.emplace(std::move(*opened));
  }

  if (auto ok = check_image(*image, found->vid, found->pid); !ok) return std::unexpected(flash_failure(ok.error()));

  std::expected<void, TransportError> written;
  if (*kind == dorn::core::BootloaderKind::Halfkay) {
    auto* hex = image->get<Image::IntelHex>();
    if (!hex) return std::unexpected(flash_failure(TransportError::InvalidFirmware{"HALFKAY requires Intel HEX firmware (.hex file)"}));
    written = dorn::core::flash_halfkay(hex->data, location, progress, clock);
  } else {
    const std::vector<uint8_t>* data = nullptr;
    if (image->is<Image::IntelHex>())
      return std::unexpected(flash_failure(TransportError::InvalidFirmware{"Intel HEX cannot be flashed via DFU"}));
    if (auto* dfu = image->get<Image::DfuBinary>()) data = &dfu->image.data;
    if (auto* dual = image->get<Image::EmberlokDual>())
      data = dual->first.pid != found->pid && dual->second.pid == found->pid ? &dual->second.data : &dual->first.data;
    written = dorn::core::flash_dfu(*handle, *data, *kind, progress);
  }
  if (!written) return std::unexpected(flash_failure(written.error()));
  return {};
}

}  // namespace corvane
