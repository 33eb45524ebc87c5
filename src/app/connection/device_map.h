#pragma once
// The device map of the live connection: every keyboard or bootloader seen on USB or Bluetooth,
// by device id. The device layer fills it; the shell reads it for `list_devices`.

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/common/command_result.h"
#include "app/common/events.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/worker.h"
#include "cvn/transport/ble_watch.h"
#include "cvn/transport/device.h"
#include "cvn/cloud/latest_revision.h"
#include "framework/app.h"
#include "framework/ts_types.h"

namespace corvane {

// The device layer's records and numberings, used by the shell under these names.
using cvn::transport::Battery;
using cvn::transport::DeviceEvent;
using cvn::transport::DeviceId;
using cvn::transport::DeviceInfo;
using cvn::transport::DeviceKind;
using cvn::transport::Presence;
using cvn::transport::Transport;

// The layout a keyboard carries, from its handshake, and which keyboard it is: what the service is
// asked about.
using cvn::cloud::LayoutIdentity;

// The record as the interface receives it, keys in declaration order.
base::json::Json serialize_device(const DeviceInfo& device);

struct DeviceMap {
  static constexpr std::string_view kTypePath = "corvane_lib::device::DeviceMap";
  cvn::transport::DeviceRegistry devices;

  // Copies of every record in ascending id order, taken under the read lock.
  std::vector<DeviceInfo> snapshot() const;
  std::optional<DeviceInfo> get(const DeviceId& id) const;
  // Under the write lock: Connected stores the record (inserting or replacing), Disconnected removes
  // the id. Returns the record replaced or removed.
  std::optional<DeviceInfo> apply(const DeviceEvent& event);
  // The other side of a Wireless Pellion listed over USB and over Bluetooth (see find_twin).
  std::optional<DeviceInfo> twin_of(const DeviceInfo& device) const;
  // The records that may be connected, in id order: USB keyboards, and Bluetooth Wireless Pellions
  // in range whose cable side is not listed.
  std::vector<DeviceInfo> connectable() const;
};

// The twin among `records` (the given device counting with its given contents): exactly one USB
// side (a Wireless Pellion, or the wireless model's bootloader) that is a keyboard and exactly one
// Bluetooth Wireless Pellion; the one that is not `device`.
std::optional<DeviceInfo> find_twin(const std::map<DeviceId, DeviceInfo>& records, const DeviceInfo& device);

// The name shown for a device: its model's name, else its own name (a keyboard) or "Keyboard".
std::string device_display_name(const DeviceInfo& device);
// "{name} battery: ..." for what the battery knows; nothing when it knows nothing.
std::optional<std::string> battery_label(std::string_view name, const Battery& battery);

// Stores a device's new battery; a change is logged (when it gives a line), sent as
// "device-event" and told to the listeners. An unknown id or an unchanged battery does nothing.
void set_battery(const framework::App& app, const DeviceId& id, const Battery& battery);

// "device-event" with {"Connected": record} or {"Disconnected": id}.
void emit_device_event(const framework::App& app, const DeviceEvent& event);

// One device-event loop's memory of the Bluetooth records it saw: in range, and the last battery.
// It only chooses log lines.
using Sightings = std::map<DeviceId, std::pair<bool, Battery>>;

// The activity-log lines for one device event, given the record it replaced or removed.
void log_device_event(Sightings& sightings, const DeviceEvent& event, const std::optional<DeviceInfo>& previous);

// One device event, as both loops handle it: the map, the log, "device-event", the devices' hold
// for an arrival (it may be the bootloader a flash waits for), the connection policy, and the
// listeners told that the map changed.
void handle_device_event(const framework::App& app, Sightings& sightings, const DeviceEvent& event);

// Whoever opens a keyboard's HID interface (the live connection, the USB telemetry reads, the
// wireless update) holds this around the open, so two openers never race for one interface.
std::mutex& hid_open_lock();

// The device layer's threads, kept for the life of the program.
struct DeviceWatches {
  base::Worker monitor;  // the USB hot-plug reader
  base::Worker watch;    // "cvn-usb-watch"
  base::Worker loop;     // applies the watch's events to the device map
};

// The Bluetooth watch's registries: device id to the board's object path (the Bluetooth users find
// the board to connect to there), and the records the watch holds.
struct BoardRegistry {
  std::shared_ptr<cvn::transport::BleBoardRegistry> boards;
};
struct BleWatchedDevices {
  std::shared_ptr<cvn::transport::BleDeviceRegistry> devices;
};

// The device layer's start (a setup step): the USB hot-plug watch, the USB and Bluetooth device
// watches, `DeviceMap` and the two device-event loops. An error ends setup.
std::expected<void, std::string> start_device_monitor(const framework::App& app);

// Exit step: stops the hot-plug reader; the watch and the loop end behind it.
void exit_device(const framework::App& app, base::Clock& clock);

// list_devices: every record of the map in ascending id order.
CommandRows device_commands();

}  // namespace corvane

// The records as the interface receives them.

template <>
struct base::json::DescribeEnum<dorn::core::KeyboardModel> {
  using M = dorn::core::KeyboardModel;
  static constexpr std::string_view name = "KeyboardModel";
  static constexpr std::array variants = {
      std::pair{M::SkelmirQv, std::string_view("SkelmirQv")}, std::pair{M::FennicQv, std::string_view("FennicQv")},
      std::pair{M::Quarrender, std::string_view("Quarrender")}, std::pair{M::Pellion, std::string_view("Pellion")},
      std::pair{M::WirelessPellion, std::string_view("WirelessPellion")}};
};

template <>
struct base::json::DescribeEnum<dorn::core::BootloaderKind> {
  using B = dorn::core::BootloaderKind;
  static constexpr std::string_view name = "BootloaderKind";
  static constexpr std::array variants = {
      std::pair{B::Stm32Dfu, std::string_view("Stm32Dfu")}, std::pair{B::EmberlokStm32, std::string_view("EmberlokStm32")},
      std::pair{B::EmberlokGd32, std::string_view("EmberlokGd32")}, std::pair{B::EmberlokV2, std::string_view("EmberlokV2")},
      std::pair{B::Halfkay, std::string_view("Halfkay")}};
};

template <>
struct base::json::DescribeEnum<corvane::Transport> {
  static constexpr std::string_view name = "Transport";
  static constexpr std::array variants = {std::pair{corvane::Transport::Usb, std::string_view("Usb")},
                                          std::pair{corvane::Transport::Ble, std::string_view("Ble")}};
};

template <>
struct base::json::DescribeEnum<corvane::Presence> {
  using P = corvane::Presence;
  static constexpr std::string_view name = "Presence";
  static constexpr std::array variants = {std::pair{P::Connected, std::string_view("Connected")},
                                          std::pair{P::Nearby, std::string_view("Nearby")},
                                          std::pair{P::Paired, std::string_view("Paired")}};
};

// "Keyboard", or {"Bootloader": kind}.
template <>
struct base::json::Codec<corvane::DeviceKind> {
  static Json write(const corvane::DeviceKind& kind) {
    if (kind.is_keyboard()) return "Keyboard";
    return Json{{"Bootloader", to_json(static_cast<dorn::core::BootloaderKind>(*kind.bootloader))}};
  }
};

template <>
struct framework::TsName<corvane::DeviceKind> {
  static std::string ts(TsTypes& types) {
    std::string bootloader = types.ref<dorn::core::BootloaderKind>();
    types.declare("DeviceKind", "export type DeviceKind = \"Keyboard\" | { Bootloader: " + bootloader + " };\n");
    return "DeviceKind";
  }
};

template <>
struct base::json::Describe<corvane::Battery> {
  using B = corvane::Battery;
  static constexpr std::string_view name = "Battery";
  static constexpr auto fields = std::tuple{
      field("keyboard", &B::keyboard),           field("left", &B::left),
      field("right", &B::right),                 field("left_charging", &B::left_charging),
      field("right_charging", &B::right_charging), field("charge_unstable", &B::charge_unstable)};
};

template <>
struct base::json::Describe<corvane::DeviceInfo> {
  using D = corvane::DeviceInfo;
  static constexpr std::string_view name = "DeviceInfo";
  static constexpr auto fields =
      std::tuple{field("id", &D::id),         field("model", &D::model),       field("kind", &D::kind),
                 field("friendly_name", &D::friendly_name), field("vid", &D::vid), field("pid", &D::pid),
                 field("serial", &D::serial), field("port", &D::port),         field("transport", &D::transport),
                 field("presence", &D::presence), field("battery", &D::battery), field("bond", &D::bond)};
};
