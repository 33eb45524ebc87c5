/*
 * Derives the vendor's service and characteristic UUIDs from one template by role number, and
 * collects them with the fixed and standard Bluetooth UUIDs the backend reads.
 */
#pragma once
// The maker's GATT services and characteristics (2e8bXXYY-c47d-4a91-b3e6-7c3b9d64e2f8, XXYY the
// role) and the standard ones the backend reads.
#include "dorn/ble/backend.h"

namespace dorn::ble {

// The role is shifted into bits 32-47 of the high half, which are zero in the template, so the OR
// leaves the other digits alone. For role 0x0101 the high half becomes 0x2e8b0101c47d4a91.
constexpr Uuid norvik_uuid(uint16_t role) {
  return core::uuid_from_halves(0x2e8b0000c47d4a91ULL | (static_cast<uint64_t>(role) << 32), 0xb3e67c3b9d64e2f8ULL);
}

inline constexpr Uuid kFirmwareUpdateService = norvik_uuid(0x0001);
inline constexpr Uuid kFirmwareUpdateCommand = norvik_uuid(0x0002);
inline constexpr Uuid kFirmwareUpdateData = norvik_uuid(0x0003);
inline constexpr Uuid kFirmwareUpdateStatus = norvik_uuid(0x0004);
inline constexpr Uuid kBoardService = norvik_uuid(0x0101);
inline constexpr Uuid kSmpService = norvik_uuid(0x0201);
inline constexpr Uuid kSmpCharacteristic = norvik_uuid(0x0202);
inline constexpr Uuid kLiveService = norvik_uuid(0x0301);
inline constexpr Uuid kLiveHostToKeyboard = norvik_uuid(0x0302);
inline constexpr Uuid kLiveKeyboardToHost = norvik_uuid(0x0303);
// These two are built straight from their halves, so they do not follow the role template.
inline constexpr Uuid kMcumgrService = core::uuid_from_halves(0x8d53dc1d1db74cd3ULL, 0x868b8a527460aa84ULL);
inline constexpr Uuid kMcumgrCharacteristic = core::uuid_from_halves(0xda2e7828fbce4e01ULL, 0xae9e261174997c48ULL);

inline constexpr Uuid kBatteryService = bluetooth_uuid(0x180F);
inline constexpr Uuid kBatteryLevel = bluetooth_uuid(0x2A19);
inline constexpr Uuid kPresentationFormat = bluetooth_uuid(0x2904);

}  // namespace dorn::ble
