// The usbfs plumbing through the real libusb: a small vendor device answers control requests, keeps
// what arrives on its bulk OUT endpoint and sends it back reversed on its bulk IN endpoint.
#include <gtest/gtest.h>

#include <libusb.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "sim/usbfs_node.h"

namespace sim {
namespace {

// 0x1209/0x0001 identify the simulated device for libusb_open_device_with_vid_pid; kIn has bit 7
// set, marking it IN.
constexpr uint16_t kVid = 0x1209;
constexpr uint16_t kPid = 0x0001;
constexpr uint8_t kOut = 0x01;
constexpr uint8_t kIn = 0x81;

// kUnsupported has no handler in VendorDevice, so it stalls.
enum : uint8_t { kGetValue = 1, kSetValue = 2, kUnsupported = 3 };

// mutex_ guards value_ and pending_, which both control and the bulk callbacks use.
class VendorDevice : public UsbModel {
 public:
  explicit VendorDevice(UsbSpec usb) : usb_(std::move(usb)) {}

  std::optional<Bytes> control(const SetupPacket& s, std::span<const uint8_t> data) override {
    std::lock_guard lock(mutex_);
    // Standard device-to-host GET_DESCRIPTOR (request 6) for a string (type 3 in wValue's high
    // byte), with the index in the low byte. Index 3 stalls because vendor_usb has no serial.
    if (s.bmRequestType == 0x80 && s.bRequest == 6 && (s.wValue >> 8) == 3) {  // GET_DESCRIPTOR, string
      switch (s.wValue & 0xFF) {
        case 0: return usb_language_ids();
        case 1: return usb_string_descriptor(usb_.manufacturer);
        case 2: return usb_string_descriptor(usb_.product);
        default: return std::nullopt;
      }
    }
    // Returns the whole value_; the node cuts it to the transfer's wLength.
    if (s.bmRequestType == 0xC0 && s.bRequest == kGetValue) return value_;
    if (s.bmRequestType == 0x40 && s.bRequest == kSetValue) {
      value_.assign(data.begin(), data.end());
      return Bytes{};
    }
    return std::nullopt;  // anything else stalls
  }

  bool bulk_out(uint8_t endpoint, std::span<const uint8_t> data) override {
    if (endpoint != kOut) return false;
    std::lock_guard lock(mutex_);
    // Each OUT transfer is queued reversed: {1, 2, 3, 0} becomes {0, 3, 2, 1}.
    pending_.emplace_back(data.rbegin(), data.rend());
    return true;
  }

  std::optional<Bytes> bulk_in(uint8_t endpoint, size_t max_length) override {
    std::lock_guard lock(mutex_);
    if (endpoint != kIn || pending_.empty()) return std::nullopt;
    Bytes out = std::move(pending_.front());
    pending_.pop_front();
    // Bytes beyond max_length are lost, not kept for a later transfer.
    if (out.size() > max_length) out.resize(max_length);
    return out;
  }

 private:
  UsbSpec usb_;
  std::mutex mutex_;
  Bytes value_{0x2A};
  std::deque<Bytes> pending_;
};

// Bus 3 and devnum 7 give the node /dev/bus/usb/003/007, and ListedWithItsDescriptors checks both
// numbers.
UsbSpec vendor_usb() {
  UsbSpec usb;
  usb.vid = kVid;
  usb.pid = kPid;
  usb.product = "Vendor Device";
  usb.bus = 3;
  usb.devnum = 7;
  usb.ports = {2};
  return usb;
}

// Members are built in declaration order, so tb and model exist before node refers to them;
// members are destroyed in reverse, after the destructor body has closed libusb's handle and
// context.
struct Plugged {
  Testbed tb;
  VendorDevice model{vendor_usb()};
  UsbfsNode node{tb, vendor_usb(),
                 usb_descriptors(vendor_usb(), {{.endpoints = {{.address = kOut}, {.address = kIn}}}}), model};
  libusb_context* ctx = nullptr;
  libusb_device_handle* handle = nullptr;

  Plugged() {
    // EXPECT rather than ASSERT because this is a constructor; each test asserts on handle itself.
    EXPECT_EQ(libusb_init(&ctx), 0);
    handle = libusb_open_device_with_vid_pid(ctx, kVid, kPid);
    EXPECT_NE(handle, nullptr);
  }
  ~Plugged() {
    if (handle) libusb_close(handle);
    libusb_exit(ctx);
  }
};

TEST(UsbfsNode, ListedWithItsDescriptors) {
  Plugged p;
  ASSERT_NE(p.handle, nullptr);
  libusb_device* dev = libusb_get_device(p.handle);
  EXPECT_EQ(libusb_get_bus_number(dev), 3);
  EXPECT_EQ(libusb_get_device_address(dev), 7);
  libusb_device_descriptor desc{};
  ASSERT_EQ(libusb_get_device_descriptor(dev, &desc), 0);
  EXPECT_EQ(desc.idVendor, kVid);
  EXPECT_EQ(desc.idProduct, kPid);
  libusb_config_descriptor* config = nullptr;
  ASSERT_EQ(libusb_get_active_config_descriptor(dev, &config), 0);
  ASSERT_EQ(config->bNumInterfaces, 1);
  const auto& alt = config->interface[0].altsetting[0];
  EXPECT_EQ(alt.bInterfaceClass, 0xFF);
  ASSERT_EQ(alt.bNumEndpoints, 2);
  EXPECT_EQ(alt.endpoint[1].bEndpointAddress, kIn);
  libusb_free_config_descriptor(config);

  unsigned char text[64] = {};
  ASSERT_GT(libusb_get_string_descriptor_ascii(p.handle, 2, text, sizeof text), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "Vendor Device");
  // No kernel driver: detaching and claiming succeed.
  EXPECT_EQ(libusb_kernel_driver_active(p.handle, 0), 0);
  EXPECT_EQ(libusb_set_auto_detach_kernel_driver(p.handle, 1), 0);
  EXPECT_EQ(libusb_claim_interface(p.handle, 0), 0);
  EXPECT_EQ(libusb_release_interface(p.handle, 0), 0);
}

TEST(UsbfsNode, ControlTransfers) {
  Plugged p;
  ASSERT_NE(p.handle, nullptr);
  struct Case {
    std::string name;
    uint8_t request_type, request;
    Bytes out;
    int expected;  // bytes transferred, or a libusb error
    Bytes in;
  };
  // The cases run in order against one device: the write changes what later reads return, and the
  // read after the stall shows the endpoint still works.
  const Case cases[] = {
      {"read", 0xC0, kGetValue, {}, 1, {0x2A}},
      {"write", 0x40, kSetValue, {1, 2, 3}, 3, {}},
      {"read what was written", 0xC0, kGetValue, {}, 3, {1, 2, 3}},
      {"stall", 0xC0, kUnsupported, {}, LIBUSB_ERROR_PIPE, {}},
      {"works again after a stall", 0xC0, kGetValue, {}, 3, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads use a 16-byte buffer, so the 1- or 3-byte replies show the node's actual length, not
    // wLength.
    Bytes buf = c.out.empty() ? Bytes(16, 0) : c.out;
    const int n = libusb_control_transfer(p.handle, c.request_type, c.request, 0, 0, buf.data(),
                                          static_cast<uint16_t>(buf.size()), 1000);
    EXPECT_EQ(n, c.expected) << libusb_error_name(n);
    if (n > 0 && (c.request_type & 0x80)) {
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), c.in);
    }
  }
}

TEST(UsbfsNode, BulkRoundTripAndTimeOut) {
  Plugged p;
  ASSERT_NE(p.handle, nullptr);
  ASSERT_EQ(libusb_claim_interface(p.handle, 0), 0);
  auto bulk = [&](uint8_t endpoint, Bytes& buf, unsigned timeout_ms) {
    int done = 0;
    const int rc = libusb_bulk_transfer(p.handle, endpoint, buf.data(), static_cast<int>(buf.size()), &done, timeout_ms);
    buf.resize(static_cast<size_t>(done));
    return rc;
  };
  // Nothing to send yet: the IN transfer runs out its time and is cancelled.
  Bytes empty(64);
  // No data was queued, so the IN URB waits until libusb discards it after 20 ms; it is reaped as
  // cancelled and libusb reports a time-out with zero bytes.
  EXPECT_EQ(bulk(kIn, empty, 20), LIBUSB_ERROR_TIMEOUT);
  EXPECT_TRUE(empty.empty());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The round number makes each round's bytes differ, so data left over from an earlier round
    // would fail the comparison.
    Bytes out{1, 2, 3, static_cast<uint8_t>(round)};
    ASSERT_EQ(bulk(kOut, out, 1000), 0);
    EXPECT_EQ(out.size(), 4u);
    Bytes in(64);
    ASSERT_EQ(bulk(kIn, in, 1000), 0);
    EXPECT_EQ(in, (Bytes{static_cast<uint8_t>(round), 3, 2, 1}));
  }
  libusb_release_interface(p.handle, 0);
}

TEST(UsbfsNode, UnpluggedDeviceFailsItsTransfers) {
  Plugged p;
  ASSERT_NE(p.handle, nullptr);
  // After unplug every request except a reap of a finished URB fails with ENODEV, which libusb
  // reports as LIBUSB_ERROR_NO_DEVICE.
  p.node.unplug();
  Bytes buf(8);
  const int n = libusb_control_transfer(p.handle, 0xC0, kGetValue, 0, 0, buf.data(), 8, 1000);
  EXPECT_EQ(n, LIBUSB_ERROR_NO_DEVICE) << libusb_error_name(n);
}

}  // namespace
}  // namespace sim
