/*
 * Runs the USB hot-plug monitor. The devices already attached are fed through Monitor first, then
 * the kernel's events; Monitor classifies each device, drops unsupported ones and remembers which
 * bus and address pairs it has announced. Removals are forwarded only for announced devices, so
 * each Removed follows an earlier Keyboard or Bootloader message for the same pair.
 */
#include "dorn/core/hotplug.h"

#include <algorithm>
#include <optional>

#include "dorn/core/device_table.h"

namespace dorn::core {
namespace {

// One announced device. was_bootloader is kept so the later Removed can say which kind went away,
// since the device itself can no longer be classified by then.
struct Reported {
  uint8_t bus;
  uint8_t address;
  bool was_bootloader;
};

// An unsupported vid and pid pair gives no message; a bootloader carries its vid and kind, a
// keyboard its serial.
std::optional<HotplugMessage> classify(const UsbDevice& d) {
  auto cls = classify_device(d.vid, d.pid);
  if (!cls) return std::nullopt;
  if (cls->is_bootloader())
    return hotplug::Bootloader{d.bus_id, d.ports, d.bus, d.address, d.vid, d.pid, cls->kind, cls->model};
  return hotplug::Keyboard{d.serial, d.bus_id, d.ports, d.bus, d.address, d.pid, cls->model};
}

class Monitor {
 public:
  explicit Monitor(base::Sender<HotplugMessage> tx) : tx_(std::move(tx)) {}

  // False when the receiver is gone.
  bool added(const UsbDevice& d) {
    auto msg = classify(d);
    // Unsupported devices and repeats are skipped with true, so the monitor keeps running.
    if (!msg) return true;
    auto same = [&](const Reported& r) { return r.bus == d.bus && r.address == d.address; };
    if (std::ranges::any_of(reported_, same)) return true;
    reported_.push_back({d.bus, d.address, std::holds_alternative<hotplug::Bootloader>(*msg)});
    return tx_.send(std::move(*msg));
  }

  bool listed() { return tx_.send(hotplug::Listed{}); }

  bool removed(uint8_t bus, uint8_t address) {
    auto it = std::ranges::find_if(reported_, [&](const Reported& r) { return r.bus == bus && r.address == address; });
    if (it == reported_.end()) return true;
    const bool was_bootloader = it->was_bootloader;
    reported_.erase(it);
    return tx_.send(hotplug::Removed{bus, address, was_bootloader});
  }

 private:
  base::Sender<HotplugMessage> tx_;
  std::vector<Reported> reported_;
};

}  // namespace

void run_hotplug_monitor(base::Sender<HotplugMessage> tx, UsbEventSource source) {
  Monitor monitor(std::move(tx));
  // A failed listing is skipped, and Listed still follows.
  if (auto devices = list_usb_devices()) {
    for (const auto& d : *devices)
      if (!monitor.added(d)) return;
  }
  if (!monitor.listed()) return;
  // Ends when the source yields no further event or when a send finds the receiver gone.
  while (auto event = source.next()) {
    bool ok = std::visit(
        [&](auto& e) {
          if constexpr (std::is_same_v<std::decay_t<decltype(e)>, usb_event::Added>) return monitor.added(e.device);
          else return monitor.removed(e.bus, e.address);
        },
        *event);
    if (!ok) return;
  }
}

std::expected<base::Worker, base::IoError> start_hotplug_monitor(base::Sender<HotplugMessage> tx,
                                                                 UsbEventSource source) {
  // The stop signal is taken before the source moves into the thread, so the stop callback can
  // still reach it and wake the source.
  auto signal = source.stop_signal();
  return base::Worker::spawn(
      "dorn-hotplug", [tx = std::move(tx), source = std::move(source), signal](base::StopToken stop) mutable {
        stop.on_stop([signal] { signal->stop(); });
        run_hotplug_monitor(std::move(tx), std::move(source));
      });
}

}  // namespace dorn::core
