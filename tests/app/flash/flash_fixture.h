#pragma once
// An application with the flash run and the device-layer states it reads, its events heard through
// a native listener on App::emit.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/connection/connection.h"
#include "app/diagnostics/freeze.h"
#include "app/flash/flash.h"
#include "app/common/settings.h"
#include "base/clock.h"
#include "sim/testbed.h"
#include "sim/virtual_clock.h"
#include "test_app.h"

namespace corvane::testing {

struct HeardEvents {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::string>> events;

  std::vector<std::pair<std::string, std::string>> take() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
  // The payloads of one event name heard so far, in order (leaves them heard).
  std::vector<std::string> named(std::string_view name) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& [n, p] : events)
      if (n == name) out.push_back(p);
    return out;
  }
  // Waits (a bounded real wait, not a measurement) until a payload of `name` contains `part`.
  bool wait_for(std::string_view name, std::string_view part, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] {
      for (auto& [n, p] : events)
        if (n == name && p.find(part) != std::string::npos) return true;
      return false;
    });
  }
};

// One test bed for the process (its bus starts empty), kept to the end: a flash that a test left
// may still be listing the bus.
inline sim::Testbed& bed() {
  static auto* tb = new sim::Testbed();
  return *tb;
}

struct FlashApp {
  // `watched`: the device map is the real USB watch's (start_device_monitor), not filled by hand.
  explicit FlashApp(bool watched = false) {
    bed();
    app.emplace<ConnectionState>();
    app.emplace<FreezeState>();  // a closed connection takes its keyboard's freeze notice along
    app.emplace<SettingsStore>(t.config_dir() / "settings.json", Settings{});
    if (!watched) app.emplace<DeviceMap>();
    setup_flash(app);
    app.state<FlashRun>().clock = &clock;
    app.listen([heard = heard](std::string_view name, const std::string& json) {
      {
        std::lock_guard lock(heard->mutex);
        heard->events.emplace_back(std::string(name), json);
      }
      heard->changed.notify_all();
    });
  }

  FlashRun& run() { return app.state<FlashRun>(); }
  void add(const DeviceInfo& d) { app.state<DeviceMap>().apply(cvn::transport::device_event::Connected{d}); }
  void remove(const DeviceId& id) { app.state<DeviceMap>().apply(cvn::transport::device_event::Disconnected{id}); }

  TestApp t;
  framework::App app = t.app();
  // Sleeps take no real time; a silent device's time-out passes when a test moves the clock.
  sim::VirtualClock clock;
  std::shared_ptr<HeardEvents> heard = std::make_shared<HeardEvents>();
};

inline DeviceInfo keyboard(std::string id, std::optional<std::string> port, dorn::core::KeyboardModel model = dorn::core::KeyboardModel::SkelmirQv) {
  DeviceInfo d;
  d.id = std::move(id);
  d.model = model;
  d.friendly_name = "Skelmir QV";
  d.vid = 0x3297;
  d.pid = 0x1307;
  d.serial = "abc/def";
  d.port = std::move(port);
  return d;
}

inline DeviceInfo bootloader(std::string id, std::optional<std::string> port, uint16_t vid = 0x16C0,
                             uint16_t pid = 0x0478, dorn::core::BootloaderKind kind = dorn::core::BootloaderKind::Halfkay,
                             std::optional<dorn::core::KeyboardModel> model = dorn::core::KeyboardModel::SkelmirQv) {
  DeviceInfo d;
  d.id = std::move(id);
  d.model = model;
  d.kind.bootloader = static_cast<uint8_t>(kind);
  d.friendly_name = "Skelmir QV (HALFKAY)";
  d.vid = vid;
  d.pid = pid;
  d.port = std::move(port);
  return d;
}

inline PreparedRef prepared_image(dorn::core::FirmwareImage image, std::string name = "fw.hex") {
  auto info = dorn::core::firmware_info(image, dorn::core::FirmwareSource{dorn::core::FirmwareSource::File{std::move(name)}});
  return std::make_shared<const PreparedFirmware>(PreparedFirmware{std::move(info), std::move(image)});
}

inline PreparedRef hex_firmware(std::vector<uint8_t> data = std::vector<uint8_t>(100, 0x5A)) {
  return prepared_image(dorn::core::FirmwareImage{dorn::core::FirmwareImage::IntelHex{std::move(data)}});
}

}  // namespace corvane::testing
