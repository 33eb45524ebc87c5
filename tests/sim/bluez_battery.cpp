/*
 * Builds Battery Services on the mocked BlueZ bus. Each service uses three consecutive handles:
 * the service, its Battery Level characteristic and its presentation format descriptor.
 * add_batteries places up to three services 0x10 apart. add_battery_board builds one fixed
 * connected device carrying three services.
 */
#include "sim/bluez_battery.h"

#include "dorn/ble/uuids.h"

namespace sim {

BatteryPaths add_battery_service(BluezMock& bluez, const std::string& device, int handle, uint8_t level,
                                 uint16_t description) {
  namespace ble = dorn::ble;
  auto service = bluez.add_service(device, handle, ble::kBatteryService);
  BatteryPaths p;
  CharacteristicSpec spec;
  spec.uuid = ble::kBatteryLevel;
  spec.value = {level};
  // The level is stored as the single byte given, with no range check, so add_battery_board's 101
  // goes through unchanged.
  p.characteristic = bluez.add_characteristic(service, handle + 1, spec);
  // Format uint8, exponent 0, unit percent (0x27AD), namespace Bluetooth SIG, then the description.
  p.format = bluez.add_descriptor(p.characteristic, handle + 2, ble::kPresentationFormat,
                                  {0x04, 0x00, 0xAD, 0x27, 0x01, static_cast<uint8_t>(description & 0xFF),
                                   static_cast<uint8_t>(description >> 8)});
  return p;
}

// This is the same property Set that BluezMock::notify uses, so the host sees the new value as a
// notification.
void set_battery_level(BluezMock& bluez, const std::string& characteristic, uint8_t level) {
  bluez.set(characteristic, "org.bluez.GattCharacteristic1", "Value", sdbus::Variant(std::vector<uint8_t>{level}));
}

BatteryLevelPaths add_batteries(BluezMock& bluez, const std::string& device, int handle, const BatteryLevels& levels) {
  BatteryLevelPaths out;
  // `handle` is captured by reference and only moves on for readings that are present. For
  // example, with only left and right from 0x20, left gets 0x20 and right gets 0x30, not 0x40.
  auto add = [&](const std::optional<uint8_t>& level, uint16_t description, std::string& path) {
    if (!level) return;
    path = add_battery_service(bluez, device, handle, *level, description).characteristic;
    handle += 0x10;
  };
  // This order decides which present reading gets the lowest handle.
  add(levels.keyboard, kBatteryKeyboard, out.keyboard);
  add(levels.left, kBatteryLeft, out.left);
  add(levels.right, kBatteryRight, out.right);
  return out;
}

BatteryBoard add_battery_board(BluezMock& bluez, const std::string& adapter) {
  namespace ble = dorn::ble;
  BatteryBoard b;
  b.device = bluez.add_device(
      adapter, "E4:1A:2C:3D:4E:5F",
      device_props("E4:1A:2C:3D:4E:5F", "Pellion",
                   {{"UUIDs", sdbus::Variant(std::vector<std::string>{ble::uuid_text(ble::kFirmwareUpdateService)})},
                    {"Connected", sdbus::Variant(true)}}));
  // Services sit 0x10 apart, so each one's three handles never overlap the next.
  auto left = add_battery_service(bluez, b.device, 0x20, 80, kBatteryLeft);
  b.left = left.characteristic;
  b.left_format = left.format;
  b.right = add_battery_service(bluez, b.device, 0x30, 101, kBatteryRight).characteristic;
  b.odd = add_battery_service(bluez, b.device, 0x40, 50, 0x0107).characteristic;
  return b;
}

}  // namespace sim
