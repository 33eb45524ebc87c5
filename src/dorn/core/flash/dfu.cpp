#include "dorn/core/flash/dfu.h"

#include <fmt/format.h>

namespace dorn::core {

std::string status_name(uint8_t status) {
  static constexpr std::string_view kNames[] = {
      "OK",         "errTARGET",  "errFILE",   "errWRITE", "errERASE",   "errCHECK_ERASED",
      "errPROG",    "errVERIFY",  "errADDRESS", "errNOTDONE", "errFIRMWARE", "errVENDOR",
      "errUSBR",    "errPOR",     "errUNKNOWN", "errSTALLEDPKT",
  };
  if (status < std::size(kNames)) return std::string(kNames[status]);
  return fmt::format("status {:#04x}", status);
}

uint32_t flash_base(BootloaderKind kind) {
  switch (kind) {
    case BootloaderKind::EmberlokStm32:
    case BootloaderKind::EmberlokGd32: return 0x08002000;
    case BootloaderKind::EmberlokV2: return 0x08004000;
    case BootloaderKind::Stm32Dfu:
    case BootloaderKind::Halfkay: return 0x08000000;
  }
  return 0x08000000;
}

std::expected<DfuStatusReply, TransportError> get_status(UsbHandle&) {
  return std::unexpected(TransportError::Dfu{"DFU flashing is not built yet"});
}

std::expected<void, TransportError> flash_dfu(UsbHandle&, std::span<const uint8_t>, BootloaderKind,
                                              const FlashProgressFn&) {
  return std::unexpected(TransportError::Dfu{"DFU flashing is not built yet"});
}

}  // namespace dorn::core
