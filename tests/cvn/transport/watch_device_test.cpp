#include <gtest/gtest.h>

#include <thread>

#include <umockdev.h>

#include "cvn/transport/session.h"
#include "cvn/transport/usb_watch.h"
#include "dorn/core/listing.h"
#include "dorn/core/hotplug.h"
#include "sim/hidraw_keyboard.h"
#include "sim/testbed.h"

namespace cvn::transport {
namespace {

using namespace std::chrono_literals;

// The device layer as the application starts it: hot-plug monitor, then the USB device watch.
class DeviceLayer {
 public:
  DeviceLayer() {
    auto source = dorn::core::UsbEventSource::open();
    EXPECT_TRUE(source);
    auto [mtx, mrx] = base::channel<dorn::core::HotplugMessage>();
    auto [etx, erx] = base::channel<DeviceEvent>();
    events_ = std::move(erx);
    auto monitor = dorn::core::start_hotplug_monitor(std::move(mtx), std::move(*source));
    auto watch = start_usb_watch(std::move(mrx), registry, std::move(etx));
    EXPECT_TRUE(monitor && watch);
    monitor_ = std::move(*monitor);
    watch_ = std::move(*watch);
  }
  ~DeviceLayer() {
    monitor_.request_stop();  // the monitor ends, and with its sender gone the watch ends too
    monitor_.join();
    watch_.join();
  }
  DeviceEvent next() {
    auto e = events_.recv_for(5s);
    EXPECT_TRUE(e);
    return e ? *e : DeviceEvent{};
  }
  bool quiet() { return !events_.recv_for(200ms).has_value(); }

  std::shared_ptr<UsbDeviceRegistry> registry = std::make_shared<UsbDeviceRegistry>();

 private:
  base::Receiver<DeviceEvent> events_;
  base::Worker monitor_, watch_;
};

sim::UsbSpec at(uint8_t devnum, std::vector<uint8_t> ports) {
  sim::UsbSpec s;
  s.devnum = devnum;
  s.ports = std::move(ports);
  return s;
}

TEST(DeviceWatch, PlugUnplugAndIdsNeverReused) {
  sim::Testbed tb;
  sim::HidrawKeyboard present(tb, sim::fennic_qv(), at(4, {1}));
  DeviceLayer layer;
  auto first = std::get<device_event::Connected>(layer.next()).device;
  EXPECT_EQ(first.id, "usb:0");
  EXPECT_EQ(first.friendly_name, "Fennic QV");
  EXPECT_EQ(first.port, "1-1");
  EXPECT_EQ(first.serial, "fn-1");

  // A Wireless Pellion arrives, is announced twice by the kernel, and leaves once.
  auto kb = std::make_unique<sim::HidrawKeyboard>(tb, sim::wireless_pellion(), at(7, {2, 3}));
  auto second = std::get<device_event::Connected>(layer.next()).device;
  EXPECT_EQ(second.id, "usb:1");
  EXPECT_EQ(second.model, dorn::core::KeyboardModel::WirelessPellion);
  umockdev_testbed_uevent(tb.raw(), kb->usb_path().c_str(), "add");
  kb->unplug();
  EXPECT_EQ(layer.next(), (DeviceEvent{device_event::Disconnected{"usb:1"}}));
  EXPECT_TRUE(layer.quiet());
  EXPECT_EQ(layer.registry->get().size(), 1u);  // no phantom keyboard

  // Back again on the next address: a new id.
  sim::HidrawKeyboard again(tb, sim::wireless_pellion(), at(8, {2, 3}));
  EXPECT_EQ(std::get<device_event::Connected>(layer.next()).device.id, "usb:2");
}

TEST(DeviceWatch, UnplugOfAnOpenKeyboard) {
  sim::Testbed tb;
  DeviceLayer layer;
  sim::HidrawKeyboard kb(tb, sim::pellion(), at(5, {4}));
  auto device = std::get<device_event::Connected>(layer.next()).device;
  auto hid = dorn::core::open_hid(device.vid, device.pid, device.port);
  ASSERT_TRUE(hid) << hid.error().text();
  auto end = hid->end();
  auto session = start_session(device, profile_for_model(device.model), std::move(*hid));
  ASSERT_TRUE(session);
  auto events = session->take_events();
  kb.unplug();
  EXPECT_EQ(layer.next(), (DeviceEvent{device_event::Disconnected{device.id}}));
  std::optional<ConnectionEvent> last;
  while (auto e = events.recv_for(5s)) last = *e;
  EXPECT_EQ(last, (ConnectionEvent{event::Closed{CloseReason{CloseReason::Kind::DeviceLost, std::nullopt}}}));
  session->worker().join();
  EXPECT_TRUE(end->wait(5s));
}

}  // namespace
}  // namespace cvn::transport

namespace cvn::transport {
namespace {

// The listing and the watch describe a keyboard's serial alike: the text when it has one, none
// when it has none (never an empty text).
TEST(DeviceWatch, SerialAsInTheListing) {
  const std::optional<std::string> cases[] = {"pel/1", std::nullopt};
  for (const auto& serial : cases) {
    SCOPED_TRACE(serial.value_or("(none)"));
    sim::Testbed tb;
    sim::UsbSpec spec = at(5, {2});
    spec.vid = 0x2E8B;
    spec.pid = 0x1977;
    spec.serial = serial;
    tb.add_usb_device(spec);
    auto listed = dorn::core::list_keyboards();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().serial, serial);
    DeviceLayer layer;
    auto watched = std::get<device_event::Connected>(layer.next()).device;
    EXPECT_EQ(watched.serial, serial);
    EXPECT_EQ(layer.registry->get().at(watched.id).serial, serial);
  }
}

}  // namespace
}  // namespace cvn::transport
