#include "dorn/core/device_table.h"

#include <array>

namespace dorn::core {
namespace {

constexpr uint8_t m(KeyboardModel model) { return static_cast<uint8_t>(model); }
constexpr uint8_t k(BootloaderKind kind) { return static_cast<uint8_t>(kind); }

using enum KeyboardModel;
using enum BootloaderKind;

constexpr std::array kTable{
    SupportedDevice{0x0483, 0xDF11, {kNoModel, k(Stm32Dfu)}},
    SupportedDevice{0x16C0, 0x0478, {m(SkelmirQv), k(Halfkay)}},
    SupportedDevice{kNorvikVid, 0x0791, {m(Pellion), k(EmberlokStm32)}},
    SupportedDevice{kNorvikVid, 0x1791, {m(Pellion), k(EmberlokGd32)}},
    SupportedDevice{kNorvikVid, 0x0792, {m(WirelessPellion), k(EmberlokV2)}},
    SupportedDevice{kNorvikVid, 0x2000, {m(SkelmirQv), k(EmberlokStm32)}},
    SupportedDevice{kNorvikVid, 0x2001, {m(SkelmirQv), k(EmberlokStm32)}},
    SupportedDevice{kNorvikVid, 0x2002, {m(SkelmirQv), k(EmberlokStm32)}},
    SupportedDevice{kNorvikVid, 0x2003, {m(Quarrender), k(EmberlokStm32)}},
    SupportedDevice{kNorvikVid, 0x1307, {m(SkelmirQv), kNotBootloader}},
    SupportedDevice{kNorvikVid, 0x2010, {m(SkelmirQv), kNotBootloader}},
    SupportedDevice{kNorvikVid, 0x2020, {m(SkelmirQv), kNotBootloader}},
    SupportedDevice{kNorvikVid, 0x2030, {m(SkelmirQv), kNotBootloader}},
    SupportedDevice{kNorvikVid, 0x4974, {m(SkelmirQv), kNotBootloader}},
    SupportedDevice{kNorvikVid, 0x4975, {m(SkelmirQv), kNotBootloader}},
    SupportedDevice{kNorvikVid, 0x4976, {m(SkelmirQv), kNotBootloader}},
    SupportedDevice{kNorvikVid, 0x6060, {m(FennicQv), kNotBootloader}},
    SupportedDevice{kNorvikVid, 0xC6CE, {m(FennicQv), kNotBootloader}},
    SupportedDevice{kNorvikVid, 0xC6CF, {m(FennicQv), kNotBootloader}},
    SupportedDevice{kNorvikVid, 0x1969, {m(Quarrender), kNotBootloader}},
    SupportedDevice{kNorvikVid, 0x1972, {m(Quarrender), kNotBootloader}},
    SupportedDevice{kNorvikVid, 0x1977, {m(Pellion), kNotBootloader}},
    SupportedDevice{kNorvikVid, 0x1978, {m(WirelessPellion), kNotBootloader}},
};

}  // namespace

std::span<const SupportedDevice> supported_devices() { return kTable; }

std::optional<DeviceClass> classify_device(uint16_t vid, uint16_t pid) {
  for (const auto& e : kTable)
    if (e.vid == vid && e.pid == pid) return e.cls;
  return std::nullopt;
}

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

std::optional<KeyboardModel> keyboard_model(uint8_t index) {
  if (index > static_cast<uint8_t>(KeyboardModel::WirelessPellion)) return std::nullopt;
  return static_cast<KeyboardModel>(index);
}

}  // namespace dorn::core
