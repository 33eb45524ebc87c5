// The device layer's start: the USB hot-plug reader, the USB device watch and the loop that applies
// their device events to the device map. The Bluetooth watch and its loop join them later.
#include <functional>
#include <memory>

#include "app/device.h"
#include "base/worker.h"
#include "cvn/transport/usb_watch.h"

namespace corvane {
namespace {

// One event at a time, in the watch's order, until the watch ends. The live connection adds its
// reactions after the log line ("device-event" to the page, the flash hand-over, the connection
// policy, the tray menu).
void device_event_loop(const framework::App& app, base::Receiver<DeviceEvent>& events) {
  for (;;) {
    auto event = events.recv();
    if (!event) return;
    auto previous = app.state<DeviceMap>().apply(*event);
    log_device_event(*event, previous);
  }
}

std::string text(const base::IoError& e) { return e.text(); }

}  // namespace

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
