/*
 * Drives the USB watch by hand: each test feeds hot-plug messages into a channel, reads the device
 * events the watch sends back, and checks the shared registry the watch updates. The Watch helper
 * owns the sending end, the event receiver, the registry and the worker. The watch ends only when
 * its last sender is dropped, so the destructor resets the sender before it joins. Ids are issued
 * as usb:N in arrival order and are not reused after a removal, and a second arrival at an address
 * already in use produces no event. The last test checks the names bootloader_name gives for
 * vendor, product and model.
 */
#include <gtest/gtest.h>

#include <thread>

#include "cvn/transport/usb_watch.h"

namespace cvn::transport {
namespace {

using namespace std::chrono_literals;
namespace hotplug = dorn::core::hotplug;

// The watch on its own worker, fed by hand.
struct Watch {
  // Kept here so tests can send; resetting it is the signal the watch's loop ends on.
  base::Sender<dorn::core::HotplugMessage> tx;
  base::Receiver<DeviceEvent> events;
  // Shared with the watch, which writes into it; tests read it through devices().
  std::shared_ptr<UsbDeviceRegistry> registry = std::make_shared<UsbDeviceRegistry>();
  base::Worker worker;

  Watch() {
    auto [mtx, mrx] = base::channel<dorn::core::HotplugMessage>();
    auto [etx, erx] = base::channel<DeviceEvent>();
    tx = std::move(mtx);
    events = std::move(erx);
    // If the watch fails to start, the worker stays default-constructed and the EXPECT records the
    // failure rather than aborting the constructor.
    auto w = start_usb_watch(std::move(mrx), registry, std::move(etx));
    EXPECT_TRUE(w);
    if (w) worker = std::move(*w);
  }
  ~Watch() {
    tx.reset();  // the watch ends with its last sender
    // Joined only after the reset above; joining first would wait on a loop that is still reading.
    worker.join();
  }
  DeviceEvent next() {
    // Waits at most five seconds, so a missing event fails the test instead of hanging it; the
    // empty DeviceEvent returned then only lets the caller go on.
    auto e = events.recv_for(5s);
    EXPECT_TRUE(e);
    return e ? *e : DeviceEvent{};
  }
  std::map<DeviceId, DeviceInfo> devices() { return registry->get(); }
};

// Builds an arrival of one keyboard; address is what a later Removed names in its second field,
// and pid and serial let two keyboards differ.
hotplug::Keyboard keyboard(uint8_t address, uint16_t pid = 0x1977, std::optional<std::string> serial = "pel/1") {
  return hotplug::Keyboard{serial, "1", {2, 10, 3}, 1, address, pid, 3};
}

TEST(UsbWatch, RecordsEventsAndIdsNeverReused) {
  Watch w;
  w.tx.send(keyboard(5));
  // std::get throws if the event is not a Connected, which fails the test.
  auto e = std::get<device_event::Connected>(w.next()).device;
  DeviceInfo expected{.id = "usb:0", .model = dorn::core::KeyboardModel::Pellion, .kind = {}, .friendly_name = "Pellion", .vid = 0x2E8B, .pid = 0x1977,
                      .serial = "pel/1", .port = "1-2.10.3", .transport = Transport::Usb,
                      .presence = Presence::Connected};
  EXPECT_EQ(e, expected);
  EXPECT_EQ(w.devices().at("usb:0"), expected);  // in the registry by the time the event is out

  w.tx.send(hotplug::Removed{1, 9, false});  // never seen: ignored
  w.tx.send(hotplug::Removed{1, 5, false});
  EXPECT_EQ(w.next(), (DeviceEvent{device_event::Disconnected{"usb:0"}}));
  EXPECT_TRUE(w.devices().empty());

  w.tx.send(keyboard(5));  // plugged in again: a new id
  EXPECT_EQ(std::get<device_event::Connected>(w.next()).device.id, "usb:1");
  // A bootloader arrival takes the next id after usb:1, which is still registered.
  w.tx.send(hotplug::Bootloader{"2", {}, 2, 7, 0x0483, 0xDF11, 0, 255});
  auto bl = std::get<device_event::Connected>(w.next()).device;
  EXPECT_EQ(bl.id, "usb:2");
  EXPECT_EQ(bl.kind.bootloader, 0);
  EXPECT_EQ(bl.friendly_name, "Keyboard in Reset Mode (STM32 DFU)");
  EXPECT_EQ(bl.serial, std::nullopt);
  // The bootloader's path list is empty, so the expected port is only the "2" followed by the
  // dash.
  EXPECT_EQ(bl.port, "2-");
  EXPECT_EQ(bl.model, std::nullopt);
}

TEST(UsbWatch, SecondArrivalAtOneAddressIsIgnored) {
  Watch w;
  w.tx.send(keyboard(5));
  // Same address as the arrival above: the watch sends nothing for it, so the next event read
  // after usb:0 is the keyboard at address 6.
  w.tx.send(keyboard(5));
  w.tx.send(keyboard(6, 0x1978, "other"));
  EXPECT_EQ(std::get<device_event::Connected>(w.next()).device.id, "usb:0");
  EXPECT_EQ(std::get<device_event::Connected>(w.next()).device.id, "usb:1");
  w.tx.send(hotplug::Removed{1, 5, false});
  EXPECT_EQ(w.next(), (DeviceEvent{device_event::Disconnected{"usb:0"}}));
  EXPECT_EQ(w.devices().size(), 1u);  // no phantom left behind
}

TEST(UsbWatch, TheListingsEndIsReportedOnceTheRegistryHoldsIt) {
  auto [mtx, mrx] = base::channel<dorn::core::HotplugMessage>();
  auto [etx, erx] = base::channel<DeviceEvent>();
  auto [ltx, lrx] = base::channel<size_t>();
  auto registry = std::make_shared<UsbDeviceRegistry>();
  // The fourth argument runs when a Listed message is handled; it reports the registry size at
  // that moment, so reading 2 below proves both keyboards were recorded before the marker.
  auto w = start_usb_watch(std::move(mrx), registry, std::move(etx), [registry, ltx] { (void)ltx.send(registry->get().size()); });
  ASSERT_TRUE(w);
  mtx.send(keyboard(5));
  mtx.send(keyboard(6, 0x1978, "other"));
  mtx.send(hotplug::Listed{});
  EXPECT_EQ(lrx.recv_for(5s), 2u);
  // The devices of the listing are still announced; the loop that reads them decides what to say.
  EXPECT_EQ(std::get<device_event::Connected>(*erx.recv_for(5s)).device.id, "usb:0");
  EXPECT_EQ(std::get<device_event::Connected>(*erx.recv_for(5s)).device.id, "usb:1");
  EXPECT_FALSE(erx.try_recv().has_value());  // the marker itself is no event
  // Dropping the only sender ends the watch, so the join returns.
  mtx.reset();
  w->join();
}

TEST(UsbWatch, EndsWhenNobodyListens) {
  Watch w;
  // With the receiver gone, the watch's next send fails, and the test expects the worker to end on
  // that even though tx is still alive.
  w.events.reset();
  w.tx.send(keyboard(5));
  EXPECT_TRUE(w.worker.end().wait(5s));  // ends on its failed send, the sender still there
}

TEST(UsbWatch, BootloaderNames) {
  struct Case {
    uint16_t vid, pid;
    uint8_t model;
    std::string name;
  };
  const Case cases[] = {
      {0x0483, 0xDF11, 255, "Keyboard in Reset Mode (STM32 DFU)"},
      {0x0483, 0xDF12, 255, "Unknown"},
      {0x16C0, 0x0478, 0, "Skelmir QV (HALFKAY)"},
      {0x16C0, 0x0479, 0, "Unknown"},
      {0x2E8B, 0x0791, 3, "Pellion (Emberlok STM32)"},
      {0x2E8B, 0x1791, 3, "Pellion (Emberlok GD32)"},
      {0x2E8B, 0x0792, 4, "Wireless Pellion (Emberlok)"},
      {0x2E8B, 0x2000, 0, "Skelmir QV Aurel (Emberlok)"},
      {0x2E8B, 0x2001, 0, "Skelmir QV Nimb (Emberlok)"},
      {0x2E8B, 0x2002, 0, "Skelmir QV Original (Emberlok)"},
      {0x2E8B, 0x2003, 2, "Quarrender (Emberlok)"},
      {0x2E8B, 0x1977, 3, "Unknown"},  // a keyboard's ids
      {0x1234, 0x9999, 4, "Wireless Pellion (Emberlok)"},  // the model decides first
  };
  for (const auto& c : cases) {
    // Names the failing row by its expected text.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bootloader_name(c.vid, c.pid, dorn::core::keyboard_model(c.model)), c.name);
  }
}

}  // namespace
}  // namespace cvn::transport
