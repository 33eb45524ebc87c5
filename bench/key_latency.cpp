// Key latency on real threads: from the moment the keyboard model queues a key-press report on its
// hidraw node to the moment the session's Key event is received. The path is the real one: hidapi's
// timed read in the HID worker (at most 20 ms per wait), the decoder, the session's inbox, the
// session's wait on it and its event channel. Presses come at random moments
// so they land anywhere in the worker's read wait. Run under umockdev-wrapper.
//
// With a second argument ("hid") the session is left out and the HID worker's own report channel is
// timed instead: the part of the path below the session.
//
// Prints p50, p90, p99 and max in microseconds; the figure to compare is the 1 ms USB polling
// interval of a full-speed keyboard, the floor any host sees.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "cvn/transport/session.h"
#include "sim/hidraw_keyboard.h"
#include "sim/testbed.h"

namespace {

// Presses a key at random moments and times each press until `key_arrived` has seen it; prints the
// figures under `what`.
template <class Wait>
bool measure(const char* what, int samples, sim::Keyboard& kb, Wait key_arrived) {
  using namespace std::chrono;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> gap_us(0, 40000);
  std::vector<double> lat;
  lat.reserve(samples);
  for (int i = 0; i < samples; ++i) {
    std::this_thread::sleep_for(microseconds(gap_us(rng)));
    const auto t0 = steady_clock::now();
    kb.press(4, 4);
    if (!key_arrived()) return false;
    lat.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
  }
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) { return lat[std::min(lat.size() - 1, static_cast<size_t>(p * lat.size()))]; };
  std::printf("%s over %d presses (us): p50 %.0f  p90 %.0f  p99 %.0f  max %.0f  min %.0f\n", what, samples, pct(0.50),
              pct(0.90), pct(0.99), lat.back(), lat.front());
  std::printf("USB full-speed polling floor: 1000 us; p50 is %.1fx the floor\n", pct(0.50) / 1000.0);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono;
  using namespace cvn::transport;
  const int samples = argc > 1 ? std::atoi(argv[1]) : 300;
  const bool hid_alone = argc > 2 && std::string_view(argv[2]) == "hid";

  sim::Testbed tb;
  sim::HidrawKeyboard kb(tb, sim::pellion(), sim::UsbSpec{});
  auto hid = dorn::core::open_hid(0x2E8B, 0x1977);
  if (!hid) {
    std::fprintf(stderr, "open: %s\n", hid.error().text().c_str());
    return 1;
  }
  auto end = hid->end();
  if (hid_alone) {
    while (hid->recv_until(steady_clock::now() + 200ms)) {
    }  // the handshake
    const bool ok = measure("HID worker alone", samples, kb.keyboard(), [&] {
      for (;;) {
        auto m = hid->recv_until(steady_clock::now() + 5s);
        if (!m) return false;
        if (std::holds_alternative<dorn::hid_proto::Key>(*m)) return true;
      }
    });
    hid->stop();
    end->wait(5s);
    return ok ? 0 : 1;
  }

  DeviceInfo device{.id = "usb:0", .model = dorn::core::KeyboardModel::Pellion, .friendly_name = "Pellion", .vid = 0x2E8B, .pid = 0x1977};
  auto session = start_session(device, pellion_profile(), std::move(*hid));
  if (!session) return 1;
  auto events = session->take_events();
  // Wait for the handshake so only key events follow.
  for (int seen = 0; seen < 2;) {
    auto e = events.recv_for(5s);
    if (!e) return 1;
    if (std::holds_alternative<Handshake>(*e) || std::holds_alternative<event::ProtocolVersion>(*e)) ++seen;
  }
  const bool ok = measure("key latency", samples, kb.keyboard(), [&] {
    for (;;) {
      auto e = events.recv_for(5s);
      if (!e) return false;
      if (std::holds_alternative<event::Key>(*e)) return true;
    }
  });

  session->requests().reset();
  (void)session->worker().join_for(base::real_clock(), 5s);
  end->wait(5s);
  return ok ? 0 : 1;
}
