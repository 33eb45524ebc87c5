/*
 * Tracks the keyboards and bootloaders attached over USB from a stream of hotplug messages. It
 * keeps a local list of bus addresses in step with a shared registry of device records, and sends
 * a Connected or Disconnected event for each change. register_usb_device gives each new device an
 * id and writes it to both places. watch_loop runs either on the caller's thread or on a spawned
 * worker that can be stopped.
 */
#include "cvn/transport/usb_watch.h"

#include <algorithm>

#include <fmt/format.h>

#include "dorn/core/device_table.h"
#include "dorn/core/usb.h"

namespace cvn::transport {

namespace core = dorn::core;
namespace hotplug = dorn::core::hotplug;

// A Wireless Pellion's bootloader is named after the model plus a fixed suffix, and this is
// checked before the vid/pid table. A pair missing from the table gets "Unknown".
std::string bootloader_name(uint16_t vid, uint16_t pid, std::optional<dorn::core::KeyboardModel> model) {
  if (model == dorn::core::KeyboardModel::WirelessPellion)
    return fmt::format("{} (Emberlok)", *core::model_name(model));
  if (const auto* bootloader = core::find_bootloader(vid, pid)) return std::string(bootloader->description);
  return "Unknown";
}

DeviceInfo register_usb_device(AttachmentList& list, UsbDeviceRegistry& registry, uint8_t bus, uint8_t address,
                               Naming naming, uint16_t vid, uint16_t pid, std::optional<std::string> serial,
                               std::string location) {
  DeviceInfo d;
  // Ids come from the list's counter, which only grows, so a device that leaves and returns gets a
  // new id.
  d.id = fmt::format("usb:{}", list.next_id++);
  // The list entry ties the bus address to the id, so a later removal at that address can find it.
  list.entries.push_back({bus, address, d.id});
  d.model = naming.model;
  d.kind.bootloader = naming.bootloader;
  d.friendly_name = std::move(naming.friendly_name);
  d.vid = vid;
  d.pid = pid;
  d.serial = std::move(serial);
  d.port = std::move(location);
  d.transport = Transport::Usb;
  d.presence = Presence::Connected;
  // The registry gets a copy and the caller gets the record itself; a record under an existing id
  // would be overwritten.
  registry.write()->insert_or_assign(d.id, d);
  return d;
}

namespace {

void watch_loop(base::Receiver<core::HotplugMessage>& messages, UsbDeviceRegistry& registry,
                const base::Sender<DeviceEvent>& events, const base::StopToken* stop,
                const std::function<void()>& on_listed) {
  AttachmentList list;
  auto present = [&](uint8_t bus, uint8_t address) {
    return std::ranges::any_of(list.entries, [&](const auto& e) { return e.bus == bus && e.address == address; });
  };
  // With no stop token, the loop ends only when the messages end or nobody receives events. The
  // stop is checked only before each wait for a message.
  while (!stop || !stop->stop_requested()) {
    auto msg = messages.recv();
    if (!msg) return;
    std::optional<DeviceEvent> event;
    if (std::holds_alternative<hotplug::Listed>(*msg)) {
      // The listing notice produces no device event.
      if (on_listed) on_listed();
      continue;
    }
    if (auto* kb = std::get_if<hotplug::Keyboard>(&*msg)) {
      // A second arrival at a bus address already present is the same device announced twice.
      if (present(kb->bus, kb->address)) continue;
      auto d = register_usb_device(list, registry, kb->bus, kb->address,
                                   Naming{std::string(core::product_name(kb->pid)), std::nullopt, core::keyboard_model(kb->model)},
                                   core::kNorvikVid, kb->pid, kb->serial, dorn::core::usb_location(kb->bus_id, kb->ports));
      event = device_event::Connected{std::move(d)};
    } else if (auto* bl = std::get_if<hotplug::Bootloader>(&*msg)) {
      if (present(bl->bus, bl->address)) continue;
      auto d = register_usb_device(list, registry, bl->bus, bl->address,
                                   Naming{bootloader_name(bl->vid, bl->pid, core::keyboard_model(bl->model)), bl->kind,
                                          core::keyboard_model(bl->model)}, bl->vid,
                                   bl->pid, std::nullopt, dorn::core::usb_location(bl->bus_id, bl->ports));
      event = device_event::Connected{std::move(d)};
    } else {
      const auto& rm = std::get<hotplug::Removed>(*msg);
      auto it = std::ranges::find_if(list.entries, [&](const auto& e) { return e.bus == rm.bus && e.address == rm.address; });
      // A removal at an address that was never recorded, such as a duplicate arrival this loop
      // skipped, sends nothing.
      if (it == list.entries.end()) continue;
      DeviceId id = std::move(it->id);
      list.entries.erase(it);
      // The registry record is erased before the Disconnected event is sent.
      registry.write()->erase(id);
      event = device_event::Disconnected{std::move(id)};
    }
    // A closed event receiver ends the loop.
    if (!events.send(std::move(*event))) return;
  }
}

}  // namespace

void usb_watch(base::Receiver<core::HotplugMessage> messages, std::shared_ptr<UsbDeviceRegistry> registry,
               base::Sender<DeviceEvent> events) {
  // Runs on the caller's thread with no stop token and no listing callback.
  watch_loop(messages, *registry, events, nullptr, {});
}

std::expected<base::Worker, base::IoError> start_usb_watch(base::Receiver<core::HotplugMessage> messages,
                                                           std::shared_ptr<UsbDeviceRegistry> registry,
                                                           base::Sender<DeviceEvent> events,
                                                           std::function<void()> on_listed) {
  // The worker owns the receiver, its share of the registry, the sender and the callback; its stop
  // token lets it be stopped between messages.
  return base::Worker::spawn("cvn-usb-watch", [messages = std::move(messages), registry = std::move(registry),
                                               events = std::move(events),
                                               on_listed = std::move(on_listed)](base::StopToken stop) mutable {
    watch_loop(messages, *registry, events, &stop, on_listed);
  });
}

}  // namespace cvn::transport
