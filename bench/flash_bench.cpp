// Cable flash time on the real clock against the bootloader models (which read the real clock too),
// next to the floor the protocols' own waits set:
//   HalfKay: 2 s after the first block + 251 x 10 ms + 1 s before the restart;
//   DfuSe:   one wait of max(bwPollTimeout, 100 ms) per busy answer (each erase, each set-address,
//            each block, the set-address before leaving) + 1 s before leaving.
// The cable flash adds 0.5 s before it starts (not run here). Also dfu-util against flash_dfu on one
// image: dfu-util waits bwPollTimeout alone, without the 100 ms floor.
//
// Run: umockdev-wrapper build/bench/flash_bench [image KiB]
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "dorn/core/device_table.h"
#include "dorn/core/flash/dfu.h"
#include "dorn/core/flash/halfkay.h"
#include "sim/dfuse_bootloader.h"
#include "sim/halfkay_bootloader.h"

namespace {

using namespace std::chrono;
using sim::Bytes;

constexpr double kCableFlashStart = 0.5;

Bytes random_bytes(size_t n) {
  std::mt19937 gen(42);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

template <class F>
double seconds(F&& f) {
  const auto start = steady_clock::now();
  f();
  return duration<double>(steady_clock::now() - start).count();
}

void line(const std::string& what, double measured, double floor) {
  fmt::print("{:<44} {:7.3f} s   floor {:7.3f} s (+{:.1f} s start = {:.3f})   over floor {:6.3f} s ({:4.1f} %)\n",
             what, measured, floor, kCableFlashStart, floor + kCableFlashStart, measured - floor,
             100.0 * (measured - floor) / floor);
}

void halfkay() {
  sim::Testbed tb;
  sim::HalfkayRig rig(tb, sim::halfkay_usb(), base::real_clock());
  const Bytes image = random_bytes(0x7E00);
  bool ok = false;
  const double t = seconds([&] { ok = dorn::core::flash_halfkay(image, rig.usb().vid, rig.usb().pid, rig.usb().sysname(), nullptr).has_value(); });
  if (!ok) fmt::print("HalfKay flash failed\n");
  line("HalfKay, 32256 bytes", t, 2 + 251 * 0.01 + 1);
}

// Busy answers of one flash_dfu run: every erase, every set-address, every block, the last set-address.
size_t busy_waits(size_t length) {
  const size_t pages = (length + 0x800 + 0x7FF) / 0x800;
  const size_t blocks = (length + 0x7FF) / 0x800;
  return pages + 2 * blocks + 1;
}

// At the flash base of the device table's row for the model's ids.
double dfuse(const sim::DfuseSpec& spec, uint32_t poll_ms, const Bytes& image, const std::string& name) {
  const uint32_t base = dorn::core::find_bootloader(spec.vid, spec.pid)->flash_base;
  sim::Testbed tb;
  sim::DfuseRig rig(tb, sim::dfuse_usb(spec), base::real_clock(), {.poll_timeout_ms = poll_ms}, spec.protected_pages);
  bool ok = false;
  const double t = seconds([&] {
    auto dev = dorn::core::UsbHandle::open(rig.node().usb().bus, rig.node().usb().devnum);
    ok = dev && dorn::core::flash_dfu(*dev, image, base, nullptr).has_value();
  });
  if (!ok) fmt::print("{}: flash failed\n", name);
  const double wait = std::max(poll_ms, 100u) / 1000.0;
  line(fmt::format("{}, {} bytes, bwPollTimeout {} ms", name, image.size(), poll_ms), t,
       busy_waits(image.size()) * wait + 1);
  return t;
}

double dfu_util(uint32_t poll_ms, const Bytes& image) {
  sim::Testbed tb;
  sim::DfuseRig rig(tb, sim::dfuse_usb(sim::kStm32Dfu), base::real_clock(), {.poll_timeout_ms = poll_ms});
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/flash_bench.bin";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), static_cast<long>(image.size()));
  int rc = 0;
  const double t = seconds([&] {
    rc = std::system(fmt::format("dfu-util -d 0483:df11 -a 0 -s 0x08000000:leave -D {} >/dev/null 2>&1", path).c_str());
  });
  std::remove(path.c_str());
  if (rc != 0) fmt::print("dfu-util failed\n");
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t kib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 32;
  const Bytes image = random_bytes(kib * 1024);
  halfkay();
  dfuse(sim::kStm32Dfu, 0, image, "STM32 DFU");
  dfuse(sim::kStm32Dfu, 250, image, "STM32 DFU");
  dfuse(sim::kEmberlokStm32, 0, image, "Emberlok STM32");
  dfuse(sim::kEmberlokWireless, 0, image, "Emberlok wireless");

  for (uint32_t poll : {0u, 20u}) {
    const double ours = dfuse(sim::kStm32Dfu, poll, image, "flash_dfu (against dfu-util)");
    const double theirs = dfu_util(poll, image);
    const double floor_part = busy_waits(image.size()) * (100.0 - std::min(poll, 100u)) / 1000.0;
    fmt::print("dfu-util, same image, bwPollTimeout {} ms: {:.3f} s; flash_dfu - dfu-util = {:.3f} s, of which the "
               "100 ms floor explains {:.3f} s and the 1 s before leaving 1.000 s\n",
               poll, theirs, ours - theirs, floor_part);
  }
  return 0;
}
