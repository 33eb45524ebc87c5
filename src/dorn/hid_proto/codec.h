#pragma once
// Decoding and encoding of the keyboard's 32-byte HID messages (layout in message.h).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dorn/hid_proto/message.h"

namespace dorn::hid_proto {

inline constexpr size_t kMessageSize = 32;
inline constexpr size_t kReportSize = 33;  // report id 0 + message
inline constexpr uint16_t kUsagePage = 0xFF60;

// Decodes one message as received (without report id). Never fails: input that matches no rule gives
// no message and no answers.
[[nodiscard]] Decoded decode_message(std::span<const uint8_t> bytes);

// The 32 message bytes: type, first 31 payload bytes, zero fill.
[[nodiscard]] std::array<uint8_t, kMessageSize> encode_message(uint8_t type, std::span<const uint8_t> payload);
// The 33-byte USB output report: report id 0 then encode_message.
[[nodiscard]] std::array<uint8_t, kReportSize> encode_report(uint8_t type, std::span<const uint8_t> payload);
// The message as written over Bluetooth: trailing zero bytes dropped, the type byte always kept.
[[nodiscard]] std::vector<uint8_t> encode_ble(uint8_t type, std::span<const uint8_t> payload);

// Six address bytes as stored in a message, written last byte first: "AB:89:67:45:23:01".
[[nodiscard]] std::string address_text(std::span<const uint8_t, 6> bytes);
[[nodiscard]] std::string version_text(unsigned major, unsigned minor, unsigned revision);

struct FlagName {
  uint8_t mask;
  std::string_view name;
};
inline constexpr std::array<FlagName, 7> kChargerErrorFlags{{
    {0x01, "NTC sensor error"}, {0x02, "VBAT sensor error"}, {0x04, "VBAT low"}, {0x08, "trickle voltage"},
    {0x10, "measurement timeout"}, {0x20, "charge timeout"}, {0x40, "trickle timeout"}}};
inline constexpr std::array<FlagName, 8> kChargerSensorFlags{{
    {0x01, "NTC cold"}, {0x02, "NTC cool"}, {0x04, "NTC warm"}, {0x08, "NTC hot"}, {0x10, "Vterm"},
    {0x20, "recharge"}, {0x40, "Vtrickle"}, {0x80, "VBAT low"}}};
inline constexpr std::array<FlagName, 7> kResetCauseFlags{{
    {0x02, "option-byte load"}, {0x04, "reset pin"}, {0x08, "power-on"}, {0x10, "software reset"},
    {0x20, "watchdog"}, {0x40, "window watchdog"}, {0x80, "low-power reset"}}};
inline constexpr std::array<FlagName, 4> kStalledThreadFlags{{
    {0x01, "system workqueue"}, {0x02, "hid_wq"}, {0x04, "slow_wq"}, {0x08, "main loop"}}};
inline constexpr std::array<FlagName, 2> kFreezeRecordFlags{{{0x01, "unread"}, {0x04, "restored from flash"}}};

// Names of the set bits of `bits`, in table order.
[[nodiscard]] std::vector<std::string_view> set_flag_names(uint8_t bits, std::span<const FlagName> table);

// A record sent in 32-byte chunks (whole messages, type byte first): byte 1 status (0 good), bytes
// 4..27 data, byte 29 record id, byte 30 chunk index, byte 31 total length. Gives the record, or
// nothing on any inconsistency.
using Chunk = std::array<uint8_t, kMessageSize>;
[[nodiscard]] std::optional<std::vector<uint8_t>> assemble_blob(std::span<const Chunk> chunks);

}  // namespace dorn::hid_proto
