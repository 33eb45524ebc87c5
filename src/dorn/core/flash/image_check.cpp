#include "dorn/core/flash/image_check.h"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace dorn::core {
namespace {

// The Quarrender's two revisions share a model but not a loader: rev A's firmware goes through the
// STM32's system loader (or HalfKay), rev B's through Emberlok.
constexpr uint16_t kQuarrenderRevA = 0x1969;
constexpr uint16_t kQuarrenderRevB = 0x1972;

std::string product(uint16_t pid) { return std::string(product_name(pid)); }

}  // namespace

std::expected<void, TransportError> check_image(const FirmwareImage& image, const SupportedDevice& bootloader) {
  const auto kind = bootloader.bootloader_kind();
  auto refuse = [&](std::string firmware) -> std::expected<void, TransportError> {
    return std::unexpected(TransportError::IncompatibleFirmware{std::move(firmware), std::string(bootloader.description)});
  };
  if (image.is<FirmwareImage::IntelHex>()) {
    if (kind != BootloaderKind::Halfkay) return refuse("Intel HEX firmware (HALFKAY)");
    return {};
  }
  if (auto* dual = image.get<FirmwareImage::EmberlokDual>()) {
    if (bootloader.pid != dual->first.pid && bootloader.pid != dual->second.pid)
      return refuse(fmt::format("dual-image firmware ({} + {})", product(dual->first.pid), product(dual->second.pid)));
    return {};
  }
  // A DFU file's suffix names the bootloader it was built for; ids outside the table say nothing.
  const auto& dfu = image.get<FirmwareImage::DfuBinary>()->image;
  if (const auto* built_for = find_bootloader(dfu.vid, dfu.pid); built_for && built_for->flash_base != bootloader.flash_base)
    return refuse(fmt::format("{} firmware (flash base {:#010x})", product(dfu.pid), built_for->flash_base));
  if (dfu.vid == kNorvikVid && dfu.pid == kQuarrenderRevB && !is_emberlok(kind))
    return refuse("Quarrender rev B (Emberlok) firmware");
  if (dfu.vid == kNorvikVid && dfu.pid == kQuarrenderRevA && is_emberlok(kind))
    return refuse("Quarrender rev A (STM32 DFU) firmware");
  return {};
}

}  // namespace dorn::core
