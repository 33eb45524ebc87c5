#pragma once
// Which USB devices are Norvik keyboards or bootloaders, by vendor and product id.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dorn::core {

inline constexpr uint16_t kNorvikVid = 0x2E8B;
inline constexpr uint8_t kNoModel = 255;      // KeyboardModel value meaning none
inline constexpr uint8_t kNotBootloader = 255;  // BootloaderKind value of a keyboard running its firmware

enum class KeyboardModel : uint8_t { SkelmirQv = 0, FennicQv = 1, Quarrender = 2, Pellion = 3, WirelessPellion = 4 };

enum class BootloaderKind : uint8_t {
  Stm32Dfu = 0,       // the STM32 system DFU bootloader
  EmberlokStm32 = 1,
  EmberlokGd32 = 2,
  EmberlokV2 = 3,     // Emberlok of the wireless model
  Halfkay = 4,
};

// The Emberlok kinds (the vendor's own loaders), as opposed to the STM32's system loader and HalfKay.
[[nodiscard]] constexpr bool is_emberlok(BootloaderKind kind) {
  return kind == BootloaderKind::EmberlokStm32 || kind == BootloaderKind::EmberlokGd32 || kind == BootloaderKind::EmberlokV2;
}

// "Stm32Dfu", "EmberlokV2", …; "Unknown" for a value outside the enumeration.
[[nodiscard]] std::string_view bootloader_name(uint8_t kind);

// The device table's answer for a supported device: model (kNoModel for none) and bootloader kind
// (kNotBootloader for a keyboard).
struct DeviceClass {
  uint8_t model = kNoModel;
  uint8_t kind = kNotBootloader;

  bool is_bootloader() const { return kind != kNotBootloader; }
  bool operator==(const DeviceClass&) const = default;
};

// The one classification used by the listing and the hot-plug monitor; none for unsupported devices.
[[nodiscard]] std::optional<DeviceClass> classify_device(uint16_t vid, uint16_t pid);

// A row of the table: the ids, what classify_device answers for them and, for a bootloader, all the
// flash needs of it besides its kind, so that a bootloader added to the table is one the flash takes.
struct SupportedDevice {
  uint16_t vid;
  uint16_t pid;
  DeviceClass cls;
  std::string_view description;  // a bootloader's name in messages: "Keyboard in Reset Mode (STM32 DFU)", ...
  uint32_t flash_base = 0;       // a bootloader's address of the application's first byte

  // The row's bootloader kind; asked only of a bootloader row.
  BootloaderKind bootloader_kind() const { return static_cast<BootloaderKind>(cls.kind); }
};
// Every row of the table (what the udev rules must open to the user).
[[nodiscard]] std::span<const SupportedDevice> supported_devices();

// The bootloader row of these ids; none for a keyboard or a device outside the table.
[[nodiscard]] const SupportedDevice* find_bootloader(uint16_t vid, uint16_t pid);

// The wireless model's Emberlok row: the keyboard in its in-firmware updater, whose USB device is
// also the cable update's bridge (the table holds exactly one EmberlokV2 row).
[[nodiscard]] const SupportedDevice& wireless_emberlok();

// Display name of a product id alone ("Unknown" outside the table).
[[nodiscard]] std::string_view product_name(uint16_t pid);

// Display text of a model index; none for 255 or any unknown value.
[[nodiscard]] std::optional<std::string_view> model_name(uint8_t model);
[[nodiscard]] std::optional<std::string_view> model_name(std::optional<KeyboardModel> model);

// The model of a table index; none for kNoModel or any unknown value.
[[nodiscard]] std::optional<KeyboardModel> keyboard_model(uint8_t index);

}  // namespace dorn::core
