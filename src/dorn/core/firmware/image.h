#pragma once
// Firmware files as the bootloader flashes take them.
//
// A file is either Intel HEX text (the HalfKay keyboards) or a DFU binary: raw flash bytes followed
// by the 16-byte suffix that USB DFU 1.1 defines (the STM32 DFU and Emberlok
// bootloaders). Some DFU files carry two images, each with its own suffix, for the two chip
// variants of one keyboard. The suffix, little-endian, at offset k:
//
//   k+0  bcdDevice (ignored)      k+6  bcdDFU (ignored)
//   k+2  idProduct (non-zero)     k+8  "UFD" signature
//   k+4  idVendor                 k+11 bLength, k+12 dwCRC (both ignored; no CRC test is made)
//
// The suffix is searched anywhere in the file, not only at its end: our own service's files carry
// suffixes where standard tools would not write them.
#include <cstdint>
#include <expected>
#include <span>
#include <variant>
#include <vector>

#include "dorn/core/transport_error.h"

namespace dorn::core {

// One image of a DFU file: the bytes before its suffix, and the ids the suffix names (the bootloader
// the image was built for).
struct DfuImage {
  std::vector<uint8_t> data;
  uint16_t vid = 0;
  uint16_t pid = 0;
  bool operator==(const DfuImage&) const = default;
};

struct FirmwareImage {
  struct DfuBinary {
    DfuImage image;
    bool operator==(const DfuBinary&) const = default;
  };
  struct EmberlokDual {
    DfuImage first;   // in file order
    DfuImage second;
    bool operator==(const EmberlokDual&) const = default;
  };
  struct IntelHex {
    std::vector<uint8_t> data;  // flash contents from address 0; gaps are 0xFF
    bool operator==(const IntelHex&) const = default;
  };
  using Variant = std::variant<DfuBinary, EmberlokDual, IntelHex>;
  Variant value;

  template <class V>
  bool is() const { return std::holds_alternative<V>(value); }
  template <class V>
  const V* get() const { return std::get_if<V>(&value); }
  bool operator==(const FirmwareImage&) const = default;

  // Reads a whole file. Every failure is `InvalidFirmware` with the reader's message. Pure.
  [[nodiscard]] static std::expected<FirmwareImage, TransportError> parse(std::span<const uint8_t> bytes);
};

}  // namespace dorn::core
