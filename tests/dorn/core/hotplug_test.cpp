#include <gtest/gtest.h>

#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>

#include "dorn/core/device_table.h"

#include "base/worker.h"
#include "dorn/core/hotplug.h"
#include "dorn/core/listing.h"
#include "sim/hidraw_keyboard.h"
#include "sim/testbed.h"

#include <umockdev.h>

namespace dorn::core {
namespace {

using namespace std::chrono_literals;

sim::UsbSpec usb(uint16_t vid, uint16_t pid, uint8_t devnum, std::vector<uint8_t> ports,
                 std::optional<std::string> serial = std::nullopt) {
  sim::UsbSpec s;
  s.vid = vid;
  s.pid = pid;
  s.devnum = devnum;
  s.ports = std::move(ports);
  s.serial = std::move(serial);
  return s;
}

// Runs the monitor on its own worker; stops it and waits for it at the end of the test.
class MonitorRun {
 public:
  explicit MonitorRun(std::function<void(UsbEventSource&)> setup = {}) {
    auto source = UsbEventSource::open();
    EXPECT_TRUE(source) << (source ? "" : source.error().text());
    if (setup && source) setup(*source);
    auto [tx, rx] = base::channel<HotplugMessage>();
    rx_ = std::move(rx);
    auto worker = start_hotplug_monitor(std::move(tx), std::move(*source));
    EXPECT_TRUE(worker);
    worker_ = std::move(*worker);
  }
  ~MonitorRun() {
    worker_.request_stop();
    worker_.join();
  }
  std::optional<HotplugMessage> next() {
    auto m = rx_.recv_for(5s);
    if (!m) return std::nullopt;
    return *m;
  }
  // Nothing more arrives while the monitor has had every chance to report it.
  bool quiet() { return !rx_.recv_for(200ms).has_value(); }
  base::Receiver<HotplugMessage>& rx() { return rx_; }

 private:
  base::Receiver<HotplugMessage> rx_;
  base::Worker worker_;
};

TEST(Listing, SupportedDevicesOfTheTestBed) {
  sim::Testbed tb;
  tb.add_usb_device(usb(0x2E8B, 0x1977, 5, {2}, "pel/1"));
  tb.add_usb_device(usb(0x046D, 0xC077, 6, {3}, "mouse"));
  tb.add_usb_device(usb(0x0483, 0xDF11, 7, {4}, "dfu"));
  tb.add_usb_device(usb(0x2E8B, 0x1978, 8, {1, 4}));
  auto list = list_keyboards();
  ASSERT_TRUE(list) << list.error().text();
  // The kernel's order is that of the device paths: 1-1.4 before 1-2.
  std::vector<UsbDeviceInfo> expected{{std::nullopt, 0x2E8B, 0x1978, 4, 255},
                                      {"pel/1", 0x2E8B, 0x1977, 3, 255},
                                      {std::nullopt, 0x0483, 0xDF11, 255, 0}};
  EXPECT_EQ(*list, expected);
}

// Listed without any monitor: the devices come in a row faster than a busy machine lets one read.
TEST(Listing, EveryKnownDeviceTree) {
  sim::Testbed tb(sim::Testbed::Monitor::None);
  const auto all = sim::all_known_devices();
  for (const auto& d : all) tb.add_usb_device(d.spec);
  auto list = list_keyboards();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), all.size());
  for (const auto& d : all) {
    SCOPED_TRACE(d.name);
    auto it = std::ranges::find_if(*list, [&](const UsbDeviceInfo& i) { return i.vid == d.spec.vid && i.pid == d.spec.pid; });
    ASSERT_NE(it, list->end());
    const auto cls = classify_device(d.spec.vid, d.spec.pid);
    EXPECT_EQ(it->model, cls->model);
    EXPECT_EQ(it->mode, cls->kind);
    EXPECT_EQ(it->serial, cls->is_bootloader() ? std::nullopt : d.spec.serial);
  }
}

TEST(Hotplug, InitialListingThenPlugAndUnplug) {
  sim::Testbed tb;
  tb.add_usb_device(usb(0x2E8B, 0x1977, 5, {2}, "pel/1"));
  tb.add_usb_device(usb(0x0483, 0xDF11, 6, {3}));
  MonitorRun run;
  EXPECT_EQ(run.next(), (HotplugMessage{hotplug::Keyboard{"pel/1", "1", {2}, 1, 5, 0x1977, 3}}));
  EXPECT_EQ(run.next(), (HotplugMessage{hotplug::Bootloader{"1", {3}, 1, 6, 0x0483, 0xDF11, 0, 255}}));
  EXPECT_EQ(run.next(), (HotplugMessage{hotplug::Listed{}}));  // the listing's end, once

  // A mouse comes and goes without a word.
  const auto mouse = tb.add_usb_device(usb(0x046D, 0xC077, 7, {4}));
  tb.unplug(mouse);
  // A HalfKay bootloader arrives and leaves; then a keyboard without serial leaves.
  const auto halfkay = tb.add_usb_device(usb(0x16C0, 0x0478, 8, {1, 2}));
  EXPECT_EQ(run.next(), (HotplugMessage{hotplug::Bootloader{"1", {1, 2}, 1, 8, 0x16C0, 0x0478, 4, 0}}));
  tb.unplug(halfkay);
  EXPECT_EQ(run.next(), (HotplugMessage{hotplug::Removed{1, 8, true}}));
  const auto kb = tb.add_usb_device(usb(0x2E8B, 0x1978, 9, {5}));
  EXPECT_EQ(run.next(), (HotplugMessage{hotplug::Keyboard{std::nullopt, "1", {5}, 1, 9, 0x1978, 4}}));
  tb.unplug(kb);
  EXPECT_EQ(run.next(), (HotplugMessage{hotplug::Removed{1, 9, false}}));
  EXPECT_TRUE(run.quiet());
}

TEST(Hotplug, ResetIntoBootloaderInKernelOrder) {
  sim::Testbed tb;
  const auto kb = tb.add_usb_device(usb(0x2E8B, 0x1977, 5, {2}));
  MonitorRun run;
  ASSERT_TRUE(run.next());
  EXPECT_EQ(run.next(), (HotplugMessage{hotplug::Listed{}}));
  tb.unplug(kb);
  tb.add_usb_device(usb(0x2E8B, 0x0791, 6, {2}));
  EXPECT_EQ(run.next(), (HotplugMessage{hotplug::Removed{1, 5, false}}));
  EXPECT_EQ(run.next(), (HotplugMessage{hotplug::Bootloader{"1", {2}, 1, 6, 0x2E8B, 0x0791, 1, 3}}));
}

TEST(Hotplug, SecondAddOfTheSameAddressIsIgnored) {
  sim::Testbed tb;
  const auto kb = tb.add_usb_device(usb(0x2E8B, 0x1977, 5, {2}));
  MonitorRun run;
  ASSERT_TRUE(run.next());
  EXPECT_EQ(run.next(), (HotplugMessage{hotplug::Listed{}}));
  // The kernel announces the same device again (as when an event raced the listing).
  umockdev_testbed_uevent(tb.raw(), kb.c_str(), "add");
  tb.unplug(kb);
  EXPECT_EQ(run.next(), (HotplugMessage{hotplug::Removed{1, 5, false}}));
  EXPECT_TRUE(run.quiet());
}

TEST(Hotplug, EndsWhenTheWatchIsGone) {
  sim::Testbed tb;
  auto source = UsbEventSource::open();
  ASSERT_TRUE(source);
  auto [tx, rx] = base::channel<HotplugMessage>();
  auto worker = start_hotplug_monitor(std::move(tx), std::move(*source));
  ASSERT_TRUE(worker);
  rx.reset();
  tb.add_usb_device(usb(0x2E8B, 0x1977, 5, {2}));
  EXPECT_TRUE(worker->end().wait(5s));  // ended by its failed send, not by a stop request
  EXPECT_FALSE(worker->stop_requested());
  worker->join();
}

// A failed wait for events is logged and the monitor keeps waiting; an interrupted one is no error.
TEST(Hotplug, WaitFailuresKeepTheMonitorWaiting) {
  sim::Testbed tb;
  std::atomic<int> calls = 0;
  MonitorRun run([&](UsbEventSource& source) {
    source.replace_wait([&](int epoll_fd, int* ready_fd, int timeout_ms) {
      const int call = calls++;
      if (call < 2) {
        errno = call == 0 ? EINTR : EBADF;
        return -1;
      }
      epoll_event ev{};
      const int n = epoll_wait(epoll_fd, &ev, 1, timeout_ms);
      *ready_fd = ev.data.fd;
      return n;
    });
  });
  EXPECT_EQ(run.next(), (HotplugMessage{hotplug::Listed{}}));  // the empty start-up listing
  tb.add_usb_device(usb(0x2E8B, 0x1977, 5, {2}, "pel/1"));
  EXPECT_EQ(run.next(), (HotplugMessage{hotplug::Keyboard{"pel/1", "1", {2}, 1, 5, 0x1977, 3}}));
  tb.add_usb_device(usb(0x2E8B, 0x1978, 6, {3}));
  EXPECT_EQ(run.next(), (HotplugMessage{hotplug::Keyboard{std::nullopt, "1", {3}, 1, 6, 0x1978, 4}}));
  EXPECT_GE(calls.load(), 3);  // back on its own wait after the failure
}

}  // namespace
}  // namespace dorn::core
