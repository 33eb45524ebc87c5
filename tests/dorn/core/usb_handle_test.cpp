// The libusb wrapper through the real libusb against a usbfs device model: opening by bus and
// address, claiming, control and bulk transfers, and the time-outs that run on the test's clock.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "dorn/core/usb_handle.h"
#include "sim/usbfs_node.h"

namespace dorn::core {
namespace {

using namespace std::chrono_literals;
using sim::Bytes;

constexpr uint8_t kBus = 2;
constexpr uint8_t kAddress = 9;

// Keeps a value set by a vendor OUT request and returns it on the IN request; request 3 stalls,
// request 4 is never answered; bulk OUT data comes back on bulk IN.
class EchoDevice : public sim::UsbModel {
 public:
  std::optional<Bytes> control(const sim::SetupPacket& s, std::span<const uint8_t> data) override {
    std::lock_guard lock(mutex_);
    if (s.bmRequestType == 0xC1 && s.bRequest == 1) return value_;
    if (s.bmRequestType == 0x41 && s.bRequest == 2) {
      value_.assign(data.begin(), data.end());
      last_index_ = s.wIndex;
      return Bytes{};
    }
    return std::nullopt;
  }
  bool silent(const sim::SetupPacket& s) override { return s.bRequest == 4; }
  bool bulk_out(uint8_t endpoint, std::span<const uint8_t> data) override {
    std::lock_guard lock(mutex_);
    if (endpoint != 0x01) return false;
    queued_.emplace_back(data.begin(), data.end());
    return true;
  }
  std::optional<Bytes> bulk_in(uint8_t endpoint, size_t max_length) override {
    std::lock_guard lock(mutex_);
    if (endpoint != 0x81 || queued_.empty()) return std::nullopt;
    Bytes b = std::move(queued_.front());
    queued_.pop_front();
    if (b.size() > max_length) b.resize(max_length);
    return b;
  }
  uint16_t last_index() {
    std::lock_guard lock(mutex_);
    return last_index_;
  }

 private:
  std::mutex mutex_;
  Bytes value_{7, 8, 9};
  uint16_t last_index_ = 0;
  std::deque<Bytes> queued_;
};

sim::UsbSpec spec() {
  sim::UsbSpec s;
  s.vid = 0x1209;
  s.pid = 0x0002;
  s.bus = kBus;
  s.devnum = kAddress;
  s.ports = {3};
  return s;
}

struct Rig {
  sim::Testbed tb;
  EchoDevice model;
  sim::UsbfsNode node{tb, spec(), sim::usb_descriptors(spec(), {{.endpoints = {{.address = 0x01}, {.address = 0x81}}}}),
                      model};
  base::ManualClock clock;
};

TEST(UsbHandle, OpensByBusAndAddressAndTransfers) {
  Rig rig;
  auto h = UsbHandle::open(kBus, kAddress, rig.clock);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->vid(), 0x1209);
  EXPECT_EQ(h->pid(), 0x0002);
  ASSERT_TRUE(h->claim_interface(0));

  Bytes in(16);
  auto n = h->control_in({0xC1, 1, 0, 0}, in, 5000ms);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(Bytes(in.begin(), in.begin() + static_cast<long>(*n)), (Bytes{7, 8, 9}));

  const Bytes value{1, 2, 3, 4};
  auto w = h->control_out({0x41, 2, 0, 5}, value, 5000ms);
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(*w, 4u);
  EXPECT_EQ(rig.model.last_index(), 5);
  n = h->control_in({0xC1, 1, 0, 0}, in, 5000ms);
  ASSERT_TRUE(n);
  EXPECT_EQ(Bytes(in.begin(), in.begin() + static_cast<long>(*n)), value);

  auto stall = h->control_in({0xC1, 3, 0, 0}, in, 5000ms);
  ASSERT_FALSE(stall);
  EXPECT_EQ(stall.error().kind, UsbTransferError::Kind::Stall);

  const Bytes out{5, 6};
  ASSERT_TRUE(h->bulk_out(0x01, out, 5000ms));
  Bytes back(64);
  n = h->bulk_in(0x81, back, 5000ms);
  ASSERT_TRUE(n);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + static_cast<long>(*n)), out);
}

// A device that never answers: the transfer ends when the test's clock passes its time-out, and
// comes back as cancelled; the handle goes on working.
TEST(UsbHandle, SilentTransferEndsAtItsTimeOutOnTheClock) {
  Rig rig;
  auto h = UsbHandle::open(kBus, kAddress, rig.clock);
  ASSERT_TRUE(h) << h.error().text();
  struct Case {
    const char* name;
    bool bulk;
  };
  for (const Case c : {Case{"control", false}, Case{"bulk in", true}}) {
    SCOPED_TRACE(c.name);
    std::optional<std::expected<size_t, UsbTransferError>> result;
    std::thread t([&] {
      Bytes buf(8);
      result = c.bulk ? h->bulk_in(0x81, buf, 5000ms) : h->control_in({0xC1, 4, 0, 0}, buf, 5000ms);
    });
    ASSERT_TRUE(rig.clock.wait_for_sleepers(1, 10s));
    rig.clock.advance(4999ms);
    rig.clock.advance(1ms);
    t.join();
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().kind, UsbTransferError::Kind::Cancelled);
    EXPECT_EQ(result->error().text(), "transfer was cancelled");
  }
  Bytes in(8);
  EXPECT_TRUE(h->control_in({0xC1, 1, 0, 0}, in, 5000ms));
}

TEST(UsbHandle, GoneDevices) {
  Rig rig;
  auto missing = UsbHandle::open(kBus, kAddress + 1, rig.clock);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, UsbError::Kind::Disconnected) << missing.error().text();

  auto h = UsbHandle::open(kBus, kAddress, rig.clock);
  ASSERT_TRUE(h);
  rig.node.unplug();
  Bytes in(8);
  auto n = h->control_in({0xC1, 1, 0, 0}, in, 5000ms);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, UsbTransferError::Kind::Disconnected) << n.error().text();
}

// Unplugged while a transfer waits: it ends as disconnected, not at its time-out.
TEST(UsbHandle, UnplugDuringASilentTransfer) {
  Rig rig;
  auto h = UsbHandle::open(kBus, kAddress, rig.clock);
  ASSERT_TRUE(h);
  std::optional<std::expected<size_t, UsbTransferError>> result;
  std::thread t([&] {
    Bytes buf(8);
    result = h->control_in({0xC1, 4, 0, 0}, buf, 5000ms);
  });
  ASSERT_TRUE(rig.clock.wait_for_sleepers(1, 10s));
  rig.node.unplug();
  t.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().kind, UsbTransferError::Kind::Disconnected);
}

}  // namespace
}  // namespace dorn::core
