// The Bluetooth device watch: ids, bond keys, the two registries and the device events, from the
// monitor's records and from BlueZ's stand-in through the real monitor.
#include <gtest/gtest.h>

#include <cstdio>

#include "cvn/transport/ble_watch.h"
#include "dorn/ble/uuids.h"
#include "sim/bluez_mock.h"

namespace cvn::transport {
namespace {

using namespace std::chrono_literals;
namespace ble = dorn::ble;

// What a tool we did not write says: printf %s ADDR | sha256sum | cut -c1-32.
std::string sha256sum_prefix(const std::string& address) {
  std::string cmd = "printf %s '" + address + "' | sha256sum | cut -c1-32";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  char buf[64] = {};
  std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

ble::BoardStatus status(std::string id, uint8_t model = 4, ble::Presence presence = ble::Presence::Paired) {
  ble::BoardStatus s;
  s.id = std::move(id);
  s.name = "Pellion";
  s.address = dorn::ble::address_from_id(s.id);
  s.presence = presence;
  s.model = model;
  return s;
}

struct Watch {
  BleBoardList list;
  BleDeviceRegistry devices;
  BleBoardRegistry boards;
  std::optional<DeviceEvent> apply(dorn::ble::MonitorEvent e) { return apply_monitor_event(list, devices, boards, e); }
};

const std::string kA = "/org/bluez/hci0/dev_E4_1A_2C_3D_4E_5F";
const std::string kB = "/org/bluez/hci0/dev_E4_1A_2C_3D_4E_60";

TEST(BleWatch, IdsBondKeysAndRegistries) {
  Watch w;
  auto a = w.apply(ble::monitor_event::Added{status(kA)});
  ASSERT_TRUE(a);
  auto& first = std::get<device_event::Connected>(*a).device;
  EXPECT_EQ(first.id, "ble:0");
  EXPECT_EQ(first.bond, sha256sum_prefix("E4:1A:2C:3D:4E:5F"));
  EXPECT_EQ(first.bond->size(), 32u);
  EXPECT_EQ(first.friendly_name, "Wireless Pellion");
  EXPECT_EQ(first.transport, Transport::Ble);
  EXPECT_EQ(first.vid, 0x2E8B);
  EXPECT_EQ(lookup_ble_board(w.boards, "ble:0"), kA);

  auto b = w.apply(ble::monitor_event::Added{status(kB, 7, ble::Presence::Nearby)});
  auto& second = std::get<device_event::Connected>(*b).device;
  EXPECT_EQ(second.id, "ble:1");
  EXPECT_EQ(second.friendly_name, "Norvik keyboard");
  EXPECT_EQ(second.model, std::nullopt);
  EXPECT_EQ(second.presence, Presence::Nearby);

  // Changed twice: the same id each time, the latest record kept.
  auto changed = status(kA, 4, ble::Presence::Connected);
  changed.battery = {ble::BatterySlot::absent(), ble::BatterySlot::of(80), ble::BatterySlot::unknown()};
  EXPECT_EQ(std::get<device_event::Connected>(*w.apply(ble::monitor_event::Changed{status(kA)})).device.id, "ble:0");
  auto c = w.apply(ble::monitor_event::Changed{changed});
  auto& latest = std::get<device_event::Connected>(*c).device;
  EXPECT_EQ(latest.id, "ble:0");
  EXPECT_EQ(latest.battery.left, 80);
  EXPECT_EQ(latest.battery.right, std::nullopt);
  EXPECT_EQ(latest.battery.keyboard, std::nullopt);
  EXPECT_EQ(w.devices.read()->at("ble:0"), latest);
  EXPECT_EQ(w.devices.read()->size(), 2u);

  // Gone: both registries forget it; unknown boards change nothing.
  EXPECT_FALSE(w.apply(ble::monitor_event::Removed{"/org/bluez/hci0/dev_00_00_00_00_00_00"}));
  auto gone = w.apply(ble::monitor_event::Removed{kA});
  ASSERT_TRUE(gone);
  EXPECT_EQ(std::get<device_event::Disconnected>(*gone).id, "ble:0");
  EXPECT_FALSE(lookup_ble_board(w.boards, "ble:0"));
  EXPECT_FALSE(w.devices.read()->contains("ble:0"));
  EXPECT_FALSE(w.apply(ble::monitor_event::Removed{kA}));

  // Back again: a new id, the same bond key.
  auto back = w.apply(ble::monitor_event::Added{status(kA)});
  EXPECT_EQ(std::get<device_event::Connected>(*back).device.id, "ble:2");
  EXPECT_EQ(std::get<device_event::Connected>(*back).device.bond, first.bond);

  // A board whose path yields no address has no bond key.
  auto odd = w.apply(ble::monitor_event::Added{status("/org/bluez/hci0/something")});
  EXPECT_EQ(std::get<device_event::Connected>(*odd).device.bond, std::nullopt);
}

TEST(BleWatch, EndsWithTheMonitorAndClosesItsEvents) {
  auto [mon_tx, mon_rx] = base::channel<dorn::ble::MonitorEvent>();
  auto [ev_tx, ev_rx] = base::channel<DeviceEvent>();
  auto devices = std::make_shared<BleDeviceRegistry>();
  auto boards = std::make_shared<BleBoardRegistry>();
  mon_tx.send(ble::monitor_event::Added{status(kA)});
  mon_tx.reset();
  ble_watch({}, std::move(mon_rx), devices, boards, std::move(ev_tx));
  auto first = ev_rx.recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(ev_rx.recv().error(), base::RecvError::Disconnected);
  EXPECT_EQ(devices->read()->size(), 1u) << "records stay after the watch ends";
}

// The whole road: BlueZ's stand-in, the monitor, the watch.
TEST(BleWatch, ABoardOnBlueZBecomesADevice) {
  sim::BluezMock bluez;
  auto adapter = bluez.add_adapter();
  bluez.add_device(adapter, "E4:1A:2C:3D:4E:5F",
                   sim::device_props("E4:1A:2C:3D:4E:5F", "Desk",
                                     {{"UUIDs", sdbus::Variant(std::vector<std::string>{ble::uuid_text(ble::kBoardService)})}}));
  auto [ev_tx, ev_rx] = base::channel<DeviceEvent>();
  auto devices = std::make_shared<BleDeviceRegistry>();
  auto boards = std::make_shared<BleBoardRegistry>();
  ASSERT_TRUE(start_ble_watch({}, devices, boards, std::move(ev_tx)));
  auto event = ev_rx.recv_for(20s);
  ASSERT_TRUE(event);
  auto& device = std::get<device_event::Connected>(*event).device;
  EXPECT_EQ(device.id, "ble:0");
  EXPECT_EQ(device.bond, sha256sum_prefix("E4:1A:2C:3D:4E:5F"));
  EXPECT_EQ(device.presence, Presence::Paired);
  EXPECT_EQ(lookup_ble_board(*boards, "ble:0"), adapter + "/dev_E4_1A_2C_3D_4E_5F");
  // The monitor thread and its backend stay with the process (they are never stopped); its scans
  // fail quietly once the bus is gone.
}

TEST(BleWatch, WithoutABusTheWatchEndsAtOnce) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  auto [ev_tx, ev_rx] = base::channel<DeviceEvent>();
  auto devices = std::make_shared<BleDeviceRegistry>();
  ASSERT_TRUE(start_ble_watch({}, devices, std::make_shared<BleBoardRegistry>(), std::move(ev_tx)));
  EXPECT_EQ(ev_rx.recv_for(20s).error(), base::RecvError::Disconnected);
  EXPECT_TRUE(devices->read()->empty());
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace cvn::transport
