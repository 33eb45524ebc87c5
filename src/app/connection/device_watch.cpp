// The device layer's start: the USB hot-plug reader, the USB device watch, the Bluetooth device
// watch and the loops that apply their device events to the device map.
#include <chrono>
#include <functional>
#include <memory>
#include <set>

#include "app/connection/connection.h"
#include "app/connection/device_map.h"
#include "app/connection/listeners.h"
#include "app/common/settings.h"
#include "base/log.h"
#include "base/worker.h"
#include "cvn/transport/usb_watch.h"

namespace corvane {
namespace {

// How long the start waits for the monitor's listing to pass through the watch. Past it, the
// devices not entered yet are announced as arrivals when they come.
constexpr std::chrono::seconds kListingWait{5};

// One event at a time, in the watch's order, until the watch ends. `entered` holds the devices the
// map took in silently at start: the watch's own announcement of each is applied and nothing more.
void device_event_loop(const framework::App& app, base::Receiver<DeviceEvent>& events, std::set<DeviceId> entered) {
  Sightings sightings;
  for (;;) {
    auto event = events.recv();
    if (!event) return;
    if (auto* c = std::get_if<cvn::transport::device_event::Connected>(&*event); c && entered.erase(c->device.id)) {
      (void)app.state<DeviceMap>().apply(*event);
      continue;
    }
    if (auto* d = std::get_if<cvn::transport::device_event::Disconnected>(&*event)) entered.erase(d->id);
    handle_device_event(app, sightings, *event);
  }
}

std::string text(const base::IoError& e) { return e.text(); }

// Bluetooth never fails the start: without it the watch's stream ends at once and so does its loop.
void start_bluetooth_watch(const framework::App& app) {
  auto known = app.state<SettingsStore>().known_ble();
  auto [event_tx, event_rx] = base::channel<DeviceEvent>();
  auto devices = std::make_shared<cvn::transport::BleDeviceRegistry>();
  auto boards = std::make_shared<cvn::transport::BleBoardRegistry>();
  if (auto started = cvn::transport::start_ble_watch(std::move(known), devices, boards, std::move(event_tx)); !started)
    base::warn("cvn_transport::native::ble", "could not start the Bluetooth watcher: {}", started.error().text());
  app.emplace<BoardRegistry>(boards);
  app.emplace<BleWatchedDevices>(devices);
  std::set<DeviceId> entered;
  for (const auto& [id, device] : devices->get()) {
    (void)app.state<DeviceMap>().apply(cvn::transport::device_event::Connected{device});
    entered.insert(id);
  }
  auto loop = base::Worker::spawn("app-ble-events", [app, rx = std::move(event_rx),
                                                     entered = std::move(entered)](base::StopToken) mutable {
    device_event_loop(app, rx, std::move(entered));
  });
  if (!loop) base::warn("cvn_transport::native::ble", "could not start the Bluetooth event loop: {}", text(loop.error()));
  else loop->detach();
}

}  // namespace

void handle_device_event(const framework::App& app, Sightings& sightings, const DeviceEvent& event) {
  auto previous = app.state<DeviceMap>().apply(event);
  log_device_event(sightings, event, previous);
  // A failed emit is the framework's to report; the map has changed all the same.
  emit_device_event(app, event);
  // An awaited bootloader goes to the flash run before the policy sees the arrival. (The device
  // layer's own tests run it without flashing.)
  if (auto* arrived = std::get_if<cvn::transport::device_event::Connected>(&event))
    for (DeviceHold* hold : app.provided<DeviceHold>()) hold->device_arrived(app, arrived->device);
  apply_connection_policy(app, event, previous);
  tell_devices_changed(app);
}

std::expected<void, std::string> start_device_monitor(const framework::App& app) {
  auto [notice_tx, notice_rx] = base::channel<dorn::core::HotplugMessage>();
  auto source = dorn::core::UsbEventSource::open();
  if (!source) return std::unexpected(source.error().text());
  auto monitor = dorn::core::start_hotplug_monitor(std::move(notice_tx), std::move(*source));
  if (!monitor) return std::unexpected(text(monitor.error()));

  auto [event_tx, event_rx] = base::channel<DeviceEvent>();
  auto watched = std::make_shared<cvn::transport::UsbDeviceRegistry>();
  auto [listed_tx, listed_rx] = base::channel<bool>();
  auto watch = cvn::transport::start_usb_watch(std::move(notice_rx), watched, std::move(event_tx),
                                               [tx = std::move(listed_tx)] { (void)tx.send(true); });
  if (!watch) return std::unexpected(text(watch.error()));

  // What was attached at start enters the map silently, so it waits for the watch to hold it (a
  // watch that ended early wakes this at once); later arrivals come through the loop.
  (void)listed_rx.recv_for(kListingWait);
  app.emplace<DeviceMap>();
  std::set<DeviceId> entered;
  for (const auto& [id, device] : watched->get()) {
    (void)app.state<DeviceMap>().apply(cvn::transport::device_event::Connected{device});
    entered.insert(id);
  }

  // The loop ends when the watch does, which ends when the monitor is stopped.
  auto loop = base::Worker::spawn("app-usb-events", [app, rx = std::move(event_rx),
                                                     entered = std::move(entered)](base::StopToken) mutable {
    device_event_loop(app, rx, std::move(entered));
  });
  if (!loop) return std::unexpected(text(loop.error()));
  app.emplace<DeviceWatches>(std::move(*monitor), std::move(*watch), std::move(*loop));
  start_bluetooth_watch(app);
  return {};
}

void exit_device(const framework::App& app, base::Clock&) {
  // Nothing waits for them: a stop reaches the monitor at once and the rest end behind it.
  if (auto* watches = app.try_state<DeviceWatches>()) watches->monitor.request_stop();
}

}  // namespace corvane
