#pragma once
// The Intel HEX reader: record lines ":" count(u8) address(u16 BE) type(u8) data checksum(u8), the
// checksum making the sum of the line's bytes 0 modulo 256. Data records land at base + address;
// type 2 and 4 records move the base (segment << 4, linear << 16); types 3 and 5 are ignored; type 1
// ends the file.
//
// The image is the flash from address 0, so a record far up would allocate everything below it:
// records ending above kHexImageLimit are refused before anything is allocated.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "dorn/core/transport_error.h"

namespace dorn::core {

inline constexpr size_t kHexImageLimit = 16u << 20;  // 16 MiB

// The flash image of a HEX file; `InvalidFirmware` with the line's number on a bad line.
[[nodiscard]] std::expected<std::vector<uint8_t>, TransportError> read_intel_hex(std::span<const uint8_t> bytes);

}  // namespace dorn::core
