#pragma once
// Battery Services on a board behind BlueZ's stand-in, as a Wireless Pellion shows them: one Battery
// Service per reading, each with a Battery Level characteristic and a Characteristic Presentation
// Format descriptor whose description names the battery's place (0x0106 the keyboard, 0x010D the
// left half, 0x010E the right half; anything else names none).
#include <cstdint>
#include <optional>
#include <string>

#include "sim/bluez_mock.h"

namespace sim {

inline constexpr uint16_t kBatteryKeyboard = 0x0106;
inline constexpr uint16_t kBatteryLeft = 0x010D;
inline constexpr uint16_t kBatteryRight = 0x010E;

struct BatteryPaths {
  std::string characteristic;  // the Battery Level
  std::string format;          // its presentation format descriptor
};
// A Battery Service at `handle` (its characteristic at handle + 1, the descriptor at handle + 2).
BatteryPaths add_battery_service(BluezMock& bluez, const std::string& device, int handle, uint8_t level,
                                 uint16_t description);
// A new level, as the board notifies it.
void set_battery_level(BluezMock& bluez, const std::string& characteristic, uint8_t level);

// The readings a board shows; none leaves that battery's service out.
struct BatteryLevels {
  std::optional<uint8_t> keyboard;
  std::optional<uint8_t> left;
  std::optional<uint8_t> right;
};
struct BatteryLevelPaths {
  std::string keyboard, left, right;  // Battery Level characteristics, empty when left out
};
// The services of `levels` at handles from `handle` on, 0x10 apart.
BatteryLevelPaths add_batteries(BluezMock& bluez, const std::string& device, int handle, const BatteryLevels& levels);

// A connected board with three Battery Services: left (level 80), right (101: not a level) and one
// whose presentation format names no position.
struct BatteryBoard {
  std::string device, left, right, odd, left_format;
};
BatteryBoard add_battery_board(BluezMock& bluez, const std::string& adapter);

}  // namespace sim
