#pragma once
// Readers of BlueZ's object tree and property maps. A property counts only when it has the type
// BlueZ gives it (a boolean is "b", a text "s", RSSI "n", UUIDs "as"); any other type reads as absent.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dorn/ble/backend.h"
#include "dorn/ble/value.h"

namespace dorn::ble {

inline constexpr std::string_view kAdapterInterface = "org.bluez.Adapter1";
inline constexpr std::string_view kDeviceInterface = "org.bluez.Device1";
inline constexpr std::string_view kServiceInterface = "org.bluez.GattService1";
inline constexpr std::string_view kCharacteristicInterface = "org.bluez.GattCharacteristic1";
inline constexpr std::string_view kDescriptorInterface = "org.bluez.GattDescriptor1";

[[nodiscard]] std::optional<bool> bool_property(const Properties& props, std::string_view name);
[[nodiscard]] std::optional<std::string> text_property(const Properties& props, std::string_view name);
[[nodiscard]] std::optional<int16_t> int16_property(const Properties& props, std::string_view name);
[[nodiscard]] std::optional<uint16_t> uint16_property(const Properties& props, std::string_view name);

// 32 hexadecimal digits, either case, dashes anywhere (they are removed first).
[[nodiscard]] std::optional<Uuid> parse_uuid(std::string_view text);
// The parsed "UUID" of `interface` of the object at `path`.
[[nodiscard]] std::optional<Uuid> uuid_property(const ObjectTree& tree, const std::string& path,
                                                std::string_view interface);

// The bytes of a value that is an array of bytes (or of variants holding bytes).
[[nodiscard]] std::optional<std::vector<uint8_t>> bytes_of(const Value& value);
// Removes "Value" from a changed-properties map and gives its bytes.
[[nodiscard]] std::optional<std::vector<uint8_t>> value_bytes(Properties& changed);

// A device's record from its org.bluez.Device1 properties; every battery Absent.
[[nodiscard]] ScannedBoard device_record(const std::string& path, const Properties& device);
// One record per object with org.bluez.Device1, in tree order.
[[nodiscard]] std::vector<ScannedBoard> device_records(const ObjectTree& tree);

// The characteristic `characteristic` of the first service `service` under the device.
[[nodiscard]] std::optional<std::string> find_characteristic_path(const ObjectTree& tree, const std::string& device,
                                                                  Uuid service, Uuid characteristic);

// The first object (tree order) whose path begins with `prefix`, that has `interface` with the UUID.
[[nodiscard]] std::optional<std::string> first_under(const ObjectTree& tree, std::string_view prefix,
                                                     std::string_view interface, Uuid uuid);
// Every such object, in tree order.
[[nodiscard]] std::vector<std::string> all_under(const ObjectTree& tree, std::string_view prefix,
                                                 std::string_view interface, Uuid uuid);

// The position named by a Characteristic Presentation Format value (description at offset 5).
[[nodiscard]] std::optional<BatteryPosition> position_from_format(std::span<const uint8_t> value);

// True for a board that carries the firmware-update service or the board service.
[[nodiscard]] bool carries_norvik_service(const ScannedBoard& board);

bool contains(const std::vector<Uuid>& list, Uuid u);

// "/" or "/" followed by non-empty elements of [A-Za-z0-9_] joined by "/".
[[nodiscard]] bool is_object_path(std::string_view path);

}  // namespace dorn::ble
