// Diagnostics figures on real threads against virtual keyboards. Run under umockdev-wrapper.
//
// One USB telemetry cycle over 10 Wireless Pellions on the cable, all due: per keyboard the HID lock
// is tried, the interface chosen by serial number among ten of one kind, opened, asked, read until its
// telemetry comes, closed, and the battery stored in the device map. Prints p50, p90 and max of the
// cycle in milliseconds over repeated cycles, and the share of the cycle's 1 s pace it takes.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <cstdio>
#include <string>
#include <vector>

#include "app/connection/connection.h"
#include "app/diagnostics/usb_telemetry.h"
#include "app/flash/flash.h"
#include "framework/testing.h"
#include "sim/hidraw_keyboard.h"
#include "sim/testbed.h"

int main(int argc, char** argv) {
  using namespace corvane;
  constexpr int kKeyboards = 10;
  const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;

  sim::Testbed bed;
  std::vector<std::unique_ptr<sim::HidrawKeyboard>> keyboards;
  for (int i = 0; i < kKeyboards; ++i) {
    auto spec = sim::wireless_pellion();
    spec.serial = "wp-" + std::to_string(i);
    keyboards.push_back(std::make_unique<sim::HidrawKeyboard>(
        bed, spec, sim::UsbSpec{.devnum = uint8_t(i + 2), .ports = {uint8_t(i + 1)}}));
  }

  const auto home = std::filesystem::temp_directory_path() / "corvane-diag-bench";
  framework::AppContext context;
  context.identifier = "io.corvane.bench";
  auto app = framework::testing::headless_app(context, framework::testing::paths_under_home(context.identifier, home));
  app.emplace<ConnectionState>();
  app.emplace<DeviceMap>();
  app.emplace<FlashRun>();
  for (int i = 0; i < kKeyboards; ++i) {
    auto& kb = *keyboards[i];
    DeviceInfo d;
    d.id = "usb:" + std::to_string(i);
    d.model = KeyboardModel::WirelessPellion;
    d.vid = kb.usb().vid;
    d.pid = kb.usb().pid;
    d.serial = kb.keyboard().spec().serial;
    d.port = kb.usb().sysname();
    app.state<DeviceMap>().apply(DeviceEvent{cvn::transport::device_event::Connected{d}});
  }

  auto& clock = base::real_clock();
  TelemetrySchedule schedule;
  usb_telemetry_cycle(app, schedule, clock);  // schedules them
  std::vector<double> ms;
  for (int c = 0; c < cycles; ++c) {
    for (auto& [id, entry] : schedule) entry.next_at = clock.now() - std::chrono::seconds(1);
    const auto t0 = std::chrono::steady_clock::now();
    usb_telemetry_cycle(app, schedule, clock);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    for (const auto& [id, entry] : schedule)
      if (entry.last_failure) {
        std::fprintf(stderr, "%s failed: %s\n", id.c_str(), entry.last_failure->debug().c_str());
        return 1;
      }
  }
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))]; };
  std::printf("one telemetry cycle over %d keyboards, %d cycles (ms): p50 %.2f  p90 %.2f  max %.2f  min %.2f\n",
              kKeyboards, cycles, pct(0.5), pct(0.9), ms.back(), ms.front());
  std::printf("per keyboard (p50): %.2f ms; p50 is %.1f%% of the 1 s pace\n", pct(0.5) / kKeyboards, pct(0.5) / 10.0);
  std::filesystem::remove_all(home);
  return 0;
}
