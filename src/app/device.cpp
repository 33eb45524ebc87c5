#include "app/device.h"

namespace corvane {
namespace {

using base::json::Json;

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json model_json(std::optional<KeyboardModel> model) {
  if (!model) return nullptr;
  switch (*model) {
    case KeyboardModel::SkelmirQv: return "SkelmirQv";
    case KeyboardModel::FennicQv: return "FennicQv";
    case KeyboardModel::Quarrender: return "Quarrender";
    case KeyboardModel::Pellion: return "Pellion";
    case KeyboardModel::WirelessPellion: return "WirelessPellion";
  }
  return nullptr;
}

Json bootloader_json(uint8_t kind) {
  switch (static_cast<BootloaderKind>(kind)) {
    case BootloaderKind::Stm32Dfu: return "Stm32Dfu";
    case BootloaderKind::EmberlokStm32: return "EmberlokStm32";
    case BootloaderKind::EmberlokGd32: return "EmberlokGd32";
    case BootloaderKind::EmberlokV2: return "EmberlokV2";
    case BootloaderKind::Halfkay: return "Halfkay";
  }
  return nullptr;
}

const char* presence_name(Presence p) {
  switch (p) {
    case Presence::Connected: return "Connected";
    case Presence::Nearby: return "Nearby";
    case Presence::Paired: return "Paired";
  }
  return "";
}

}  // namespace

Json serialize_device(const DeviceInfo& d) {
  Json kind = d.kind.is_keyboard() ? Json("Keyboard") : Json{{"Bootloader", bootloader_json(*d.kind.bootloader)}};
  Json battery = {{"keyboard", or_null(d.battery.keyboard)},
                  {"left", or_null(d.battery.left)},
                  {"right", or_null(d.battery.right)},
                  {"left_charging", or_null(d.battery.left_charging)},
                  {"right_charging", or_null(d.battery.right_charging)},
                  {"charge_unstable", d.battery.charge_unstable}};
  return Json{{"id", d.id},
              {"model", model_json(d.model)},
              {"kind", std::move(kind)},
              {"friendly_name", d.friendly_name},
              {"vid", d.vid},
              {"pid", d.pid},
              {"serial", or_null(d.serial)},
              {"port", or_null(d.port)},
              {"transport", d.transport == Transport::Usb ? "Usb" : "Ble"},
              {"presence", presence_name(d.presence)},
              {"battery", std::move(battery)},
              {"bond", or_null(d.bond)}};
}

std::vector<DeviceInfo> DeviceMap::snapshot() const {
  auto guard = devices.read();
  std::vector<DeviceInfo> out;
  out.reserve(guard->size());
  for (const auto& [id, info] : *guard) out.push_back(info);
  return out;
}

}  // namespace corvane

namespace corvane {

using base::json::Json;

// The device watches come with the device transport; until then the map stays empty.
std::expected<void, std::string> start_device_monitor(const framework::App& app) {
  app.emplace<DeviceMap>();
  return {};
}

CommandRows device_commands() {
  CommandRows rows;
  rows.push_back(command<base::json::Json>(
      "list_devices", Pool::Main,
      [](const DeviceMap& devices) {
        Json list = Json::array();
        for (const auto& d : devices.snapshot()) list.push_back(serialize_device(d));
        return CommandResult(std::move(list));
      },
      State<DeviceMap>{"devices"}));
  return rows;
}

}  // namespace corvane
