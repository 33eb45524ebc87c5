// Diagnostics figures on real threads against virtual keyboards. Run under umockdev-wrapper:
//   diag_report [cycles]         one USB telemetry cycle over 10 keyboards
//   diag_report report [runs]    the freeze report read from one keyboard
//
// One USB telemetry cycle over 10 Wireless Pellions on the cable, all due: per keyboard the HID lock
// is tried, the interface chosen by serial number among ten of one kind, opened, asked, read until its
// telemetry comes, closed, and the battery stored in the device map. Prints p50, p90 and max of the
// cycle in milliseconds over repeated cycles, and the share of the cycle's 1 s pace it takes.
//
// The freeze report: the probe, the diagnostic pages with the left half refreshed, the two records
// of request 20 and the report's text, from a Wireless Pellion model whose every answer comes one
// round trip (1 ms, then 30 ms) after its request. Its floor is what no reader can beat: the fixed
// waits the report sleeps, plus one round trip per request, both counted as the report runs.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/connection/connection.h"
#include "app/diagnostics/telemetry_poller.h"
#include "app/flash/flash.h"
#include "cvn/transport/freeze_report.h"
#include "framework/testing.h"
#include "sim/hidraw_keyboard.h"
#include "sim/keyboard_link.h"
#include "sim/testbed.h"

namespace {

// The keyboard model behind a link whose answers come `round_trip` after the request that asks for
// them; the reader's time-outs and the model's idle time are on the real clock.
class DistantLink final : public dorn::core::HidLink {
 public:
  DistantLink(sim::Keyboard& keyboard, std::chrono::microseconds round_trip) : inner_(keyboard), round_trip_(round_trip) {}

  using HidLink::send;
  void send(uint8_t type, std::span<const uint8_t> payload) const override {
    ++requests_;
    answers_at_ = base::real_clock().now() + round_trip_;
    inner_.send(type, payload);
  }
  std::expected<dorn::hid_proto::HidMessage, base::RecvError> next_until(base::SteadyTime deadline,
                                                                         base::Clock&) override {
    auto& real = base::real_clock();
    if (real.now() < std::min(answers_at_, deadline)) real.sleep_until(std::min(answers_at_, deadline));
    if (answers_at_ > deadline) return std::unexpected(base::RecvError::Timeout);
    return inner_.next_until(deadline, real);
  }
  bool finished() const override { return inner_.finished(); }
  size_t requests() const { return requests_; }

 private:
  sim::KeyboardLink inner_;
  std::chrono::microseconds round_trip_;
  mutable size_t requests_ = 0;
  mutable base::SteadyTime answers_at_{};
};

// The real clock, counting what its owner sleeps.
class CountingClock final : public base::Clock {
 public:
  base::SteadyTime now() const override { return base::real_clock().now(); }
  base::WallTime wall() const override { return base::real_clock().wall(); }
  void sleep_until(base::SteadyTime deadline) override {
    const auto from = now();
    if (deadline > from) slept += deadline - from;
    std::this_thread::sleep_until(deadline);
  }
  std::chrono::nanoseconds slept{0};

 protected:
  void wait_once(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, base::SteadyTime deadline) override {
    cv.wait_until(lock, deadline);
  }
};

std::vector<uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

int report_bench(int runs) {
  namespace report = dorn::update::report;
  const auto dir = std::filesystem::temp_directory_path() / ("corvane-diag-records-" + std::to_string(::getpid()));
  const std::string command = std::string("/usr/bin/python3 ") + MAKE_RECORDS + " " + dir.string();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "%s failed\n", command.c_str());
    return 1;
  }
  const report::ReportKeyboard keyboard{"Wireless Pellion", "wp-1", "wpel", "rev-e", 6};
  for (const int rtt_ms : {1, 30}) {
    std::vector<double> ms;
    double floor_ms = 0, slept_ms = 0;
    size_t requests = 0, bytes = 0;
    for (int r = 0; r < runs; ++r) {
      sim::Keyboard kb(sim::wireless_pellion());
      kb.set_health_record(0, file_bytes(dir / "stm32.bin"));
      kb.set_health_record(1, file_bytes(dir / "stm32_quiet.bin"));
      kb.set_health_record(2, file_bytes(dir / "left.bin"));
      kb.set_health_record(3, file_bytes(dir / "left_quiet.bin"));
      std::vector<uint8_t> freeze(36, 0);
      std::copy_n("NFRZ", 4, freeze.begin());
      freeze[8] = 1;
      kb.set_freeze_record(freeze);
      kb.set_event_record(std::vector<uint8_t>(120, 0x5A));
      DistantLink link(kb, std::chrono::milliseconds(rtt_ms));
      CountingClock clock;
      const auto t0 = std::chrono::steady_clock::now();
      const auto text = cvn::transport::freeze_report_text(
          report::read_device_report(link, "corvane bench", "now", keyboard, {}, clock));
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      slept_ms = std::chrono::duration<double, std::milli>(clock.slept).count();
      requests = link.requests();
      floor_ms = slept_ms + static_cast<double>(requests) * rtt_ms;
      bytes = text.size();
    }
    std::sort(ms.begin(), ms.end());
    std::printf("freeze report at %d ms per round trip, %d runs: p50 %.1f ms  max %.1f ms; floor %.1f ms "
                "(%.0f ms of fixed waits + %zu round trips); p50 above the floor %.1f ms; %zu bytes\n",
                rtt_ms, runs, ms[ms.size() / 2], ms.back(), floor_ms, slept_ms, requests, ms[ms.size() / 2] - floor_ms,
                bytes);
  }
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane;
  if (argc > 1 && std::string_view(argv[1]) == "report") return report_bench(argc > 2 ? std::max(1, std::atoi(argv[2])) : 5);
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
    d.model = dorn::core::KeyboardModel::WirelessPellion;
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
