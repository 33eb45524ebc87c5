// The bootloaders of the device table as the flash sees them, and which image may go on which.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "dorn/core/device_table.h"
#include "dorn/core/flash/image_check.h"

namespace dorn::core {
namespace {

using Image = FirmwareImage;

// A DFU image names its own vendor and product; the three payload bytes are arbitrary.
Image dfu(uint16_t vid, uint16_t pid) { return Image{Image::DfuBinary{{{1, 2, 3}, vid, pid}}}; }
// Both halves carry the 0x2E8B vendor; only the two product ids vary.
Image dual(uint16_t first, uint16_t second) {
  return Image{Image::EmberlokDual{{{1}, 0x2E8B, first}, {{2}, 0x2E8B, second}}};
}
Image hex() { return Image{Image::IntelHex{{1, 2, 3}}}; }

TEST(ImageCheck, Matrix) {
  struct Row {
    const char* name;
    Image image;
    uint16_t vid, pid;  // the bootloader
    std::string refusal;  // empty: written
  };
  // Every refusal reads image description, this text, then the bootloader's description.
  const std::string on = " cannot be flashed on ";
  // HEX goes only on HalfKay. A dual image fits either of its two chips' loaders. DFU files with
  // ids outside the bootloader rows are written anywhere, and rev B needs Emberlok while rev A is
  // refused there.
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
      {"a keyboard's ids in a DFU file", dfu(0x2E8B, 0x1978), 0x2E8B, 0x0791, ""},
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
    // Each row's bootloader must be in the table, or the check below means nothing.
    const auto* bootloader = find_bootloader(r.vid, r.pid);
    ASSERT_TRUE(bootloader);
    auto checked = check_image(r.image, *bootloader);
    if (r.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error().text();
    } else {
      ASSERT_FALSE(checked);
      // Both the error kind and the exact message are checked.
      EXPECT_TRUE(checked.error().is<TransportError::IncompatibleFirmware>()) << checked.error().debug();
      EXPECT_EQ(checked.error().text(), r.refusal);
    }
  }
}

// Each bootloader row carries all the flash asks of it; a keyboard's ids and ids outside the table
// are no bootloader.
TEST(ImageCheck, BootloaderRows) {
  struct Row {
    uint16_t vid, pid;
    std::optional<BootloaderKind> kind;
    std::string_view description;
    uint32_t flash_base;
  };
  using enum BootloaderKind;
  // The last two are a keyboard's ids and ids in no row, so no bootloader is found for them.
  const Row rows[] = {
      {0x0483, 0xDF11, Stm32Dfu, "Keyboard in Reset Mode (STM32 DFU)", 0x08000000},
      {0x2E8B, 0x0791, EmberlokStm32, "Pellion (Emberlok STM32)", 0x08002000},
      {0x2E8B, 0x2000, EmberlokStm32, "Skelmir QV Aurel (Emberlok)", 0x08002000},
      {0x2E8B, 0x2001, EmberlokStm32, "Skelmir QV Nimb (Emberlok)", 0x08002000},
      {0x2E8B, 0x2002, EmberlokStm32, "Skelmir QV Original (Emberlok)", 0x08002000},
      {0x2E8B, 0x2003, EmberlokStm32, "Quarrender (Emberlok)", 0x08002000},
      {0x2E8B, 0x1791, EmberlokGd32, "Pellion (Emberlok GD32)", 0x08002000},
      {0x2E8B, 0x0792, EmberlokV2, "Wireless Pellion (Emberlok)", 0x08004000},
      {0x16C0, 0x0478, Halfkay, "Skelmir QV (HALFKAY)", 0x08000000},
      {0x2E8B, 0x1978, std::nullopt, {}, 0},
      {0x0483, 0xDF12, std::nullopt, {}, 0},
  };
  // Counts the rows found here, so a bootloader added to the device list without a row below fails
  // the count.
  size_t bootloaders = 0;
  for (const auto& r : rows) {
    // Traces as four hex digits each, e.g. 2e8b:0791.
    SCOPED_TRACE(fmt::format("{:04x}:{:04x}", r.vid, r.pid));
    const auto* row = find_bootloader(r.vid, r.pid);
    ASSERT_EQ(row != nullptr, r.kind.has_value());
    if (!row) continue;
    ++bootloaders;
    EXPECT_EQ(row->bootloader_kind(), *r.kind);
    EXPECT_EQ(row->description, r.description);
    EXPECT_EQ(row->flash_base, r.flash_base);
  }
  EXPECT_EQ(static_cast<size_t>(std::ranges::count_if(supported_devices(), [](const auto& d) { return d.cls.is_bootloader(); })),
            bootloaders);
  for (auto kind : {Stm32Dfu, EmberlokStm32, EmberlokGd32, EmberlokV2, Halfkay}) {
    // bootloader_name takes the kind's numeric value.
    SCOPED_TRACE(bootloader_name(static_cast<uint8_t>(kind)));
    // Only the three Emberlok kinds count as Emberlok.
    EXPECT_EQ(is_emberlok(kind), kind != Stm32Dfu && kind != Halfkay);
  }
}

}  // namespace
}  // namespace dorn::core
