// What the cable flash decides before it writes: which image may go on which bootloader, and what
// a device-layer failure tells the user.
#include <gtest/gtest.h>

#include "app/flash/flash_cable.h"
#include "flash_fixture.h"

namespace corvane {
namespace {

using Image = dorn::core::FirmwareImage;
using dorn::core::TransportError;
using dorn::core::UsbError;
using dorn::core::UsbTransferError;

Image dfu(uint16_t vid, uint16_t pid) { return Image{Image::DfuBinary{{{1, 2, 3}, vid, pid}}}; }
Image dual(uint16_t first, uint16_t second) {
  return Image{Image::EmberlokDual{{{1}, 0x2E8B, first}, {{2}, 0x2E8B, second}}};
}
Image hex() { return Image{Image::IntelHex{{1, 2, 3}}}; }

TEST(FlashCompatibility, Matrix) {
  struct Row {
    const char* name;
    Image image;
    uint16_t vid, pid;  // the bootloader
    std::string refusal;  // empty: written
  };
  const std::string on = " cannot be flashed on ";
  const Row rows[] = {
      {"hex on HalfKay", hex(), 0x16C0, 0x0478, ""},
      {"hex on STM32 DFU", hex(), 0x0483, 0xDF11,
       "Incompatible firmware: Intel HEX firmware (HALFKAY)" + on + "Keyboard in Reset Mode (STM32 DFU)"},
      {"hex on Emberlok", hex(), 0x2E8B, 0x2000,
       "Incompatible firmware: Intel HEX firmware (HALFKAY)" + on + "Skelmir QV Aurel (Emberlok)"},
      {"dual, second chip", dual(0x0791, 0x1791), 0x2E8B, 0x1791, ""},
      {"dual, first chip", dual(0x0791, 0x1791), 0x2E8B, 0x0791, ""},
      {"dual, neither chip", dual(0x0791, 0x1791), 0x2E8B, 0x0792,
       "Incompatible firmware: dual-image firmware (Pellion (STM32) + Pellion (GD32))" + on + "Wireless Pellion (Emberlok)"},
      {"wireless image on STM32 DFU", dfu(0x2E8B, 0x0792), 0x0483, 0xDF11,
       "Incompatible firmware: Wireless Pellion firmware (flash base 0x08004000)" + on +
           "Keyboard in Reset Mode (STM32 DFU)"},
      {"wireless image on its loader", dfu(0x2E8B, 0x0792), 0x2E8B, 0x0792, ""},
      {"STM32 image on an Emberlok loader", dfu(0x0483, 0xDF11), 0x2E8B, 0x0791,
       "Incompatible firmware: STM32 DFU firmware (flash base 0x08000000)" + on + "Pellion (Emberlok STM32)"},
      {"STM32 Pellion image on the GD32 loader", dfu(0x2E8B, 0x0791), 0x2E8B, 0x1791, ""},
      {"unknown vendor", dfu(0x1234, 0x5678), 0x0483, 0xDF11, ""},
      {"HalfKay ids in a DFU file", dfu(0x16C0, 0x0478), 0x16C0, 0x0478, ""},
      {"rev B on STM32 DFU", dfu(0x2E8B, 0x1972), 0x0483, 0xDF11,
       "Incompatible firmware: Quarrender rev B (Emberlok) firmware" + on + "Keyboard in Reset Mode (STM32 DFU)"},
      {"rev B on HalfKay", dfu(0x2E8B, 0x1972), 0x16C0, 0x0478,
       "Incompatible firmware: Quarrender rev B (Emberlok) firmware" + on + "Skelmir QV (HALFKAY)"},
      {"rev B on Emberlok", dfu(0x2E8B, 0x1972), 0x2E8B, 0x2003, ""},
      {"rev A on Emberlok", dfu(0x2E8B, 0x1969), 0x2E8B, 0x2003,
       "Incompatible firmware: Quarrender rev A (STM32 DFU) firmware" + on + "Quarrender (Emberlok)"},
      {"rev A on STM32 DFU", dfu(0x2E8B, 0x1969), 0x0483, 0xDF11, ""},
      {"rev A on HalfKay", dfu(0x2E8B, 0x1969), 0x16C0, 0x0478, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto checked = check_image(r.image, r.vid, r.pid);
    if (r.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error().text();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(flash_failure(checked.error()), (FlashFailure{FlashErrorKind::WrongFirmware, r.refusal}));
    }
  }
}

TEST(FlashCompatibility, KnownBootloaders) {
  struct Row {
    uint16_t vid, pid;
    std::optional<dorn::core::BootloaderKind> kind;
  };
  const Row rows[] = {
      {0x0483, 0xDF11, dorn::core::BootloaderKind::Stm32Dfu},     {0x2E8B, 0x0791, dorn::core::BootloaderKind::EmberlokStm32},
      {0x2E8B, 0x2003, dorn::core::BootloaderKind::EmberlokStm32}, {0x2E8B, 0x1791, dorn::core::BootloaderKind::EmberlokGd32},
      {0x2E8B, 0x0792, dorn::core::BootloaderKind::EmberlokV2},    {0x16C0, 0x0478, dorn::core::BootloaderKind::Halfkay},
      {0x2E8B, 0x1978, std::nullopt},                  {0x0483, 0xDF12, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(fmt::format("{:04x}:{:04x}", r.vid, r.pid));
    EXPECT_EQ(known_bootloader(r.vid, r.pid), r.kind);
  }
}

TEST(FlashCompatibility, FailureKinds) {
  using UK = UsbError::Kind;
  using TK = UsbTransferError::Kind;
  struct Row {
    const char* name;
    TransportError error;
    FlashErrorKind kind;
  };
  const Row rows[] = {
      {"usb gone", TransportError::Usb{UsbError{"gone", 19, UK::Disconnected}}, FlashErrorKind::Disconnected},
      {"usb denied", TransportError::Usb{UsbError{"denied", 13, UK::PermissionDenied}}, FlashErrorKind::AccessDenied},
      {"usb other", TransportError::Usb{UsbError{"busy", 16, UK::Busy}}, FlashErrorKind::Other},
      {"transfer gone", TransportError::Transfer{UsbTransferError{TK::Disconnected}}, FlashErrorKind::Disconnected},
      {"transfer stall", TransportError::Transfer{UsbTransferError{TK::Stall}}, FlashErrorKind::Other},
      {"invalid", TransportError::InvalidFirmware{"x"}, FlashErrorKind::WrongFirmware},
      {"incompatible", TransportError::IncompatibleFirmware{"a", "b"}, FlashErrorKind::WrongFirmware},
      {"access denied", TransportError::AccessDenied{UsbError{"denied", 13, UK::PermissionDenied}},
       FlashErrorKind::AccessDenied},
      {"dfu", TransportError::Dfu{"the device stayed busy at 0x08000000"}, FlashErrorKind::Other},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto failure = flash_failure(r.error);
    EXPECT_EQ(failure.kind, r.kind);
    EXPECT_EQ(failure.message, r.error.text());
  }
}

}  // namespace
}  // namespace corvane
