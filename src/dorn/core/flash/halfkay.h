#pragma once
// The HalfKay bootloader (a USB HID device, known by the ids of its device table row): the
// application flash below 0x7E00 is written in 128-byte blocks, each one HID output report, and a
// block address of 0xFFFF restarts the keyboard.
//
// Report, 131 bytes as handed to hid_write: report id 0 (the device has no report ids), the block
// address as u16 little-endian, then the 128 image bytes at that address (0xFF past the image's
// end). The restart report is 0x00 0xFF 0xFF and 128 zero bytes.
//
// Timing is the bootloader's: it erases the whole flash when it takes the first block (2 s), needs
// 10 ms per further block, and 1 s before the restart.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "dorn/core/flash/progress.h"
#include "dorn/core/transport_error.h"

namespace dorn::core {

inline constexpr size_t kHalfkayBlockSize = 128;
inline constexpr size_t kHalfkayFlashEnd = 0x7E00;  // the bootloader sits above
inline constexpr size_t kHalfkayReportSize = 3 + kHalfkayBlockSize;

using HalfkayReport = std::array<uint8_t, kHalfkayReportSize>;

[[nodiscard]] HalfkayReport halfkay_block_report(std::span<const uint8_t> image, uint16_t address);
[[nodiscard]] HalfkayReport halfkay_restart_report();

// Writes an Intel HEX image through the HalfKay bootloader with the USB ids `vid`:`pid` whose device
// sits at `location` ("1-2.3"; without one, the first such device; none there is a `Hid` error),
// then restarts the keyboard. A node the user may not open yet is tried again every 250 ms for 3 s (udev may not have
// applied its rules), then `AccessDenied`; any other failed open is `Hid`. An image with anything but 0xFF at or above 0x7E00 is refused before the device is
// opened: the bootloader's own area is never written and an image is never cut short. Blocks the
// calling thread; every wait goes through `clock`.
[[nodiscard]] std::expected<void, TransportError> flash_halfkay(std::span<const uint8_t> image,
                                                               uint16_t vid, uint16_t pid,
                                                               const std::optional<std::string>& location,
                                                               const FlashProgressFn& progress,
                                                               base::Clock& clock = base::real_clock());

}  // namespace dorn::core
