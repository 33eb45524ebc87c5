/*
 * Keeps one constant table of supported USB ids and answers lookups on it. find_row scans the
 * table linearly by vendor and product id, and classify_device, find_bootloader and
 * wireless_emberlok all read their rows through it or straight from the table. product_name and
 * model_name are separate switches, not derived from the table.
 */
#include "dorn/core/device_table.h"

#include <algorithm>
#include <array>

namespace dorn::core {
namespace {

// m and k turn the enums into the raw bytes DeviceClass stores.
constexpr uint8_t m(KeyboardModel model) { return static_cast<uint8_t>(model); }
constexpr uint8_t k(BootloaderKind kind) { return static_cast<uint8_t>(kind); }

using enum KeyboardModel;
using enum BootloaderKind;

// Where a bootloader puts the application: at the start of the flash, or after the Emberlok's own
// pages. HalfKay's base is read only by the image check (a DFU file built for its ids).
constexpr uint32_t kFlashStart = 0x08000000;
constexpr uint32_t kAfterEmberlok = 0x08002000;
constexpr uint32_t kAfterEmberlokV2 = 0x08004000;

// The model is taken as a raw byte so a row can pass kNoModel, which is not a KeyboardModel
// enumerator.
constexpr SupportedDevice bootloader(uint16_t vid, uint16_t pid, uint8_t model, BootloaderKind kind,
                                     uint32_t flash_base, std::string_view description) {
  return SupportedDevice{vid, pid, {model, k(kind)}, description, flash_base};
}

// Each keyboard row gets the vendor's own id, no description, flash base 0 and kind
// kNotBootloader, so is_bootloader is false for it.
constexpr SupportedDevice keyboard(uint16_t pid, KeyboardModel model) {
  return SupportedDevice{kNorvikVid, pid, {m(model), kNotBootloader}, {}, 0};
}

// std::array deduces its size from the rows. If two rows shared ids, find_row would return the
// earlier one.
constexpr std::array kTable{
    bootloader(0x0483, 0xDF11, kNoModel, Stm32Dfu, kFlashStart, "Keyboard in Reset Mode (STM32 DFU)"),
    bootloader(0x16C0, 0x0478, m(SkelmirQv), Halfkay, kFlashStart, "Skelmir QV (HALFKAY)"),
    bootloader(kNorvikVid, 0x0791, m(Pellion), EmberlokStm32, kAfterEmberlok, "Pellion (Emberlok STM32)"),
    bootloader(kNorvikVid, 0x1791, m(Pellion), EmberlokGd32, kAfterEmberlok, "Pellion (Emberlok GD32)"),
    bootloader(kNorvikVid, 0x0792, m(WirelessPellion), EmberlokV2, kAfterEmberlokV2, "Wireless Pellion (Emberlok)"),
    bootloader(kNorvikVid, 0x2000, m(SkelmirQv), EmberlokStm32, kAfterEmberlok, "Skelmir QV Aurel (Emberlok)"),
    bootloader(kNorvikVid, 0x2001, m(SkelmirQv), EmberlokStm32, kAfterEmberlok, "Skelmir QV Nimb (Emberlok)"),
    bootloader(kNorvikVid, 0x2002, m(SkelmirQv), EmberlokStm32, kAfterEmberlok, "Skelmir QV Original (Emberlok)"),
    bootloader(kNorvikVid, 0x2003, m(Quarrender), EmberlokStm32, kAfterEmberlok, "Quarrender (Emberlok)"),
    keyboard(0x1307, SkelmirQv),
    keyboard(0x2010, SkelmirQv),
    keyboard(0x2020, SkelmirQv),
    keyboard(0x2030, SkelmirQv),
    keyboard(0x4974, SkelmirQv),
    keyboard(0x4975, SkelmirQv),
    keyboard(0x4976, SkelmirQv),
    keyboard(0x6060, FennicQv),
    keyboard(0xC6CE, FennicQv),
    keyboard(0xC6CF, FennicQv),
    keyboard(0x1969, Quarrender),
    keyboard(0x1972, Quarrender),
    keyboard(0x1977, Pellion),
    keyboard(0x1978, WirelessPellion),
};

const SupportedDevice* find_row(uint16_t vid, uint16_t pid) {
  for (const auto& e : kTable)
    if (e.vid == vid && e.pid == pid) return &e;
  return nullptr;
}

}  // namespace

std::span<const SupportedDevice> supported_devices() { return kTable; }

// Unknown ids give nullopt; keyboard and bootloader rows both give their DeviceClass.
std::optional<DeviceClass> classify_device(uint16_t vid, uint16_t pid) {
  const auto* row = find_row(vid, pid);
  if (!row) return std::nullopt;
  return row->cls;
}

// A keyboard row found by find_row becomes nullptr here, as does an unknown pair.
const SupportedDevice* find_bootloader(uint16_t vid, uint16_t pid) {
  const auto* row = find_row(vid, pid);
  return row && row->cls.is_bootloader() ? row : nullptr;
}

const SupportedDevice& wireless_emberlok() {
  constexpr auto is_v2 = [](const SupportedDevice& row) { return row.cls.kind == k(EmberlokV2); };
  // The static_assert runs on the constexpr table at compile time, so a second or a missing row of
  // this kind breaks the build, and the find_if below never returns end().
  static_assert(std::ranges::count_if(kTable, is_v2) == 1, "the table holds exactly one EmberlokV2 row");
  return *std::ranges::find_if(kTable, is_v2);
}

// Any byte may be cast to the enum because its underlying type is uint8_t; kNotBootloader (255)
// and other unlisted values reach the final return.
std::string_view bootloader_name(uint8_t kind) {
  switch (static_cast<BootloaderKind>(kind)) {
    case BootloaderKind::Stm32Dfu: return "Stm32Dfu";
    case BootloaderKind::EmberlokStm32: return "EmberlokStm32";
    case BootloaderKind::EmberlokGd32: return "EmberlokGd32";
    case BootloaderKind::EmberlokV2: return "EmberlokV2";
    case BootloaderKind::Halfkay: return "Halfkay";
  }
  return "Unknown";
}

// Only the product id is looked at, so another vendor's device with a listed pid gets the same
// name. Several pids share a name, loader and keyboard ids alike.
std::string_view product_name(uint16_t pid) {
  switch (pid) {
    case 0x1307: return "Skelmir QV";
    case 0x2002: case 0x2030: case 0x4974: return "Skelmir QV Original";
    case 0x2000: case 0x2010: case 0x4976: return "Skelmir QV Aurel";
    case 0x2001: case 0x2020: case 0x4975: return "Skelmir QV Nimb";
    case 0x6060: return "Fennic QV";
    case 0xC6CE: return "Fennic QV Standard";
    case 0xC6CF: return "Fennic QV Aurel";
    case 0x1969: case 0x1972: case 0x2003: return "Quarrender MK1";
    case 0x1977: return "Pellion";
    case 0x0791: return "Pellion (STM32)";
    case 0x1791: return "Pellion (GD32)";
    case 0x0792: case 0x1978: return "Wireless Pellion";
    case 0xDF11: return "STM32 DFU";
    default: return "Unknown";
  }
}

// The numbers match KeyboardModel's enumerator values; kNoModel (255) falls to the default.
std::optional<std::string_view> model_name(uint8_t model) {
  switch (model) {
    case 0: return "Skelmir QV";
    case 1: return "Fennic QV";
    case 2: return "Quarrender";
    case 3: return "Pellion";
    case 4: return "Wireless Pellion";
    default: return std::nullopt;
  }
}

std::optional<std::string_view> model_name(std::optional<KeyboardModel> model) {
  if (!model) return std::nullopt;
  return model_name(static_cast<uint8_t>(*model));
}

// Any index above the last enumerator, kNoModel included, is refused, so the cast only ever sees
// declared values.
std::optional<KeyboardModel> keyboard_model(uint8_t index) {
  if (index > static_cast<uint8_t>(KeyboardModel::WirelessPellion)) return std::nullopt;
  return static_cast<KeyboardModel>(index);
}

}  // namespace dorn::core
