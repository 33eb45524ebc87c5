#pragma once
// The Emberlok bridge model on a test bed, opened through the real libusb as a run's handle, on a
// virtual clock: sleeps take no real time, so a 30 s wait for a session costs milliseconds.
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dorn/update/records.h"
#include "dorn/update/wired_session.h"
#include "sim/cable_bench.h"
#include "sim/log_capture.h"
#include "sim/virtual_clock.h"

namespace cable_test {

using Bytes = std::vector<uint8_t>;

// An event with the virtual milliseconds since the rig started.
struct Stamped {
  dorn::update::UpdateEvent event;
  long long ms = 0;
  bool operator==(const Stamped&) const = default;
};

struct CableRig {
  sim::Testbed tb;
  sim::CableBench bench{tb};
  sim::EmberlokBridge& model = bench.bridge();
  sim::VirtualClock clock;
  base::SteadyTime start = clock.now();
  std::vector<Stamped> events;
  dorn::update::ProgressReporter reporter{[this](const dorn::update::UpdateEvent& e) {
    events.push_back({e, std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count()});
  }};
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);

  CableRig() {
    model.set_clock(&clock);
    sim::LogCapture::get().clear();
  }

  dorn::update::EmberlokHandle open() {
    auto bridge = dorn::wired::Bridge::open(clock);
    if (!bridge) {
      ADD_FAILURE() << bridge.error().debug();
      std::abort();
    }
    return dorn::update::EmberlokHandle(std::move(*bridge), cancel);
  }

  // How many requests with this code reached the bridge (stalled attempts included).
  size_t sent(uint8_t request) {
    size_t n = 0;
    for (const auto& r : model.requests()) n += r.bRequest == request;
    return n;
  }
  long long elapsed_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  }
};

// The update's log lines of one target ("DEBUG"-level lines as "<target> <message>").
inline std::vector<std::string> log_lines(std::string_view target) {
  std::vector<std::string> out;
  const std::string prefix = fmt::format("4 {} ", target);
  for (const auto& line : sim::LogCapture::get().lines())
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
  return out;
}

// "ok", or the whole text of the failure.
template <class T>
std::string outcome(const std::expected<T, dorn::update::ErrorChain>& r) {
  return r ? "ok" : dorn::update::full_text(r.error());
}

inline const Bytes kHash = [] {
  Bytes h(32);
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(0xC0 + i);
  return h;
}();

}  // namespace cable_test
