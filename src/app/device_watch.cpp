// The device layer's start: the USB hot-plug reader, the USB device watch and the loop that applies
// their device events to the device map. The Bluetooth watch and its loop join them later.
#include <functional>
#include <memory>

#include "app/connection.h"
#include "app/device.h"
#include "app/flash.h"
#include "base/worker.h"
#include "cvn/transport/usb_watch.h"

namespace corvane {
namespace {

// One event at a time, in the watch's order, until the watch ends.
void device_event_loop(const framework::App& app, base::Receiver<DeviceEvent>& events) {
  Sightings sightings;
  for (;;) {
    auto event = events.recv();
    if (!event) return;
    handle_device_event(app, sightings, *event);
  }
}

std::string text(const base::IoError& e) { return e.text(); }

}  // namespace

void handle_device_event(const framework::App& app, Sightings& sightings, const DeviceEvent& event) {
  auto previous = app.state<DeviceMap>().apply(event);
  log_device_event(sightings, event, previous);
  // A failed emit is the framework's to report; the map has changed all the same.
  emit_device_event(app, event);
  // An awaited bootloader goes to the flash run before the policy sees the arrival. (The device
  // layer's own tests run it without flashing.)
  auto* arrived = std::get_if<cvn::transport::device_event::Connected>(&event);
  if (arrived && app.try_state<FlashRun>()) flash_on_device_event(app, arrived->device);
  apply_connection_policy(app, event, previous);
  // The tray menu's rebuild follows when the tray lists devices.
}

std::expected<void, std::string> start_device_monitor(const framework::App& app) {
  auto [notice_tx, notice_rx] = base::channel<cvn::transport::HotplugMessage>();
  auto source = cvn::transport::UsbEventSource::open();
  if (!source) return std::unexpected(source.error().text());
  auto monitor = cvn::transport::start_hotplug_monitor(std::move(notice_tx), std::move(*source));
  if (!monitor) return std::unexpected(text(monitor.error()));

  auto [event_tx, event_rx] = base::channel<DeviceEvent>();
  auto watched = std::make_shared<cvn::transport::UsbDeviceRegistry>();
  auto watch = cvn::transport::start_usb_watch(std::move(notice_rx), watched, std::move(event_tx));
  if (!watch) return std::unexpected(text(watch.error()));

  // What the watch holds already enters the map silently; later arrivals come through the loop.
  app.emplace<DeviceMap>();
  for (const auto& [id, device] : watched->get())
    app.state<DeviceMap>().apply(cvn::transport::device_event::Connected{device});

  // The loop ends when the watch does, which ends when the monitor is stopped.
  auto loop = base::Worker::spawn("cvn-usb-events", [app, rx = std::move(event_rx)](base::StopToken) mutable {
    device_event_loop(app, rx);
  });
  if (!loop) return std::unexpected(text(loop.error()));
  app.emplace<DeviceWatches>(std::move(*monitor), std::move(*watch), std::move(*loop));
  return {};
}

void exit_device(const framework::App& app, base::Clock&) {
  // Nothing waits for them: a stop reaches the monitor at once and the rest end behind it.
  if (auto* watches = app.try_state<DeviceWatches>()) watches->monitor.request_stop();
}

}  // namespace corvane
