// The device layer's start: the USB hot-plug reader, the USB device watch and the loop that applies
// their device events to the device map. The Bluetooth watch and its loop join them later.
#include <functional>
#include <memory>

#include "app/device.h"
#include "base/thread.h"
#include "cvn/transport/usb_watch.h"

namespace corvane {
namespace {

// The device layer's threads run until the process ends: never joined, so they never hold up quitting.
std::expected<void, std::string> start_detached(std::string name, std::function<void()> body) {
  auto thread = base::spawn_thread(std::move(name), base::kThreadStack, std::move(body));
  if (!thread) return std::unexpected(thread.error().text());
  thread->detach();
  return {};
}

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

}  // namespace

std::expected<void, std::string> start_device_monitor(const framework::App& app) {
  auto [notice_tx, notice_rx] = base::channel<cvn::transport::HotplugMessage>();
  auto source = cvn::transport::UsbEventSource::open();
  if (!source) return std::unexpected(source.error().text());
  auto reader_source = std::make_shared<cvn::transport::UsbEventSource>(std::move(*source));
  if (auto started = start_detached("", [tx = std::move(notice_tx), reader_source]() mutable {
        cvn::transport::run_hotplug_monitor(std::move(tx), std::move(*reader_source));
      });
      !started)
    return started;

  auto [event_tx, event_rx] = base::channel<DeviceEvent>();
  auto watched = std::make_shared<cvn::transport::UsbDeviceRegistry>();
  if (auto started = start_detached("cvn-usb-watch", [rx = std::move(notice_rx), watched, tx = std::move(event_tx)]() mutable {
        cvn::transport::usb_watch(std::move(rx), watched, std::move(tx));
      });
      !started)
    return started;

  // What the watch holds already enters the map silently; later arrivals come through the loop.
  app.emplace<DeviceMap>();
  for (const auto& [id, device] : watched->get())
    app.state<DeviceMap>().apply(cvn::transport::device_event::Connected{device});

  return start_detached("cvn-usb-events", [app, rx = std::move(event_rx), watched]() mutable {
    device_event_loop(app, rx);
  });
}

}  // namespace corvane
