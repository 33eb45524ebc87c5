// The BlueZ backend against BlueZ's stand-in: the object tree as scan reads it, the discovery duty
// cycle, batteries, connecting, and what happens when BlueZ goes, comes back or was never there.
#include <gtest/gtest.h>

#include <cstdlib>

#include "dorn/ble/bluez.h"
#include "dorn/ble/uuids.h"
#include "sim/bluez_battery.h"
#include "sim/bluez_mock.h"
#include "sim/log_capture.h"
#include "rig.h"

namespace dorn::ble {
namespace {

using namespace std::chrono_literals;

using sim::BluezMock;
using sim::device_props;
using sim::Props;

// Finds a scanned board by its object path, or returns null, so the tests do not rely on the order
// scan returns boards in.
const ScannedBoard* by_path(const std::vector<ScannedBoard>& boards, const std::string& path) {
  for (const auto& b : boards)
    if (b.path == path) return &b;
  return nullptr;
}

TEST(BluezScan, ReadsEveryDeviceWithTypedProperties) {
  BluezMock bluez;
  auto adapter = bluez.add_adapter();
  // The UUID list mixes a form without dashes, an unparsable text and the dashed form; the checks
  // below expect the bad entry dropped and the other two read as kBoardService and
  // kBatteryService, in that order.
  auto good = bluez.add_device(
      adapter, "E4:1A:2C:3D:4E:5F",
      device_props("E4:1A:2C:3D:4E:5F", "Pellion L",
                   {{"UUIDs", sdbus::Variant(std::vector<std::string>{"2E8B0101C47D4A91B3E67C3B9D64E2F8", "not-a-uuid",
                                                                      "0000180f-0000-1000-8000-00805f9b34fb"})},
                    {"Modalias", sdbus::Variant(std::string("usb:v2E8Bp1978d0001"))},
                    {"RSSI", sdbus::Variant(int16_t{-60})}}));
  // Every property of the wrong type reads as absent.
  auto odd = bluez.add_device(adapter, "E4:1A:2C:3D:4E:60",
                              {{"Paired", sdbus::Variant(std::string("yes"))},
                               {"Connected", sdbus::Variant(int32_t{1})},
                               {"Alias", sdbus::Variant(int32_t{7})},
                               {"Name", sdbus::Variant(std::string("Fallback"))},
                               {"RSSI", sdbus::Variant(int32_t{-60})},
                               {"UUIDs", sdbus::Variant(std::vector<int32_t>{1, 2})}});
  auto backend = BluezBackend::open();
  ASSERT_TRUE(backend);
  auto boards = backend->scan();
  ASSERT_TRUE(boards) << boards.error().text();
  // Both devices are listed, the odd one too: properties of the wrong type do not drop a device.
  ASSERT_EQ(boards->size(), 2u);

  auto* g = by_path(*boards, good);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->uuids, (std::vector<Uuid>{kBoardService, kBatteryService}));
  EXPECT_EQ(g->services, g->uuids);
  EXPECT_EQ(g->name, "Pellion L");
  EXPECT_EQ(g->modalias, "usb:v2E8Bp1978d0001");
  EXPECT_EQ(g->rssi, -60);
  EXPECT_TRUE(g->paired);
  EXPECT_FALSE(g->connected);

  auto* o = by_path(*boards, odd);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->uuids.empty());
  // Alias is an int32 here, so it reads as absent and the name falls back to Name.
  EXPECT_EQ(o->name, "Fallback");
  // RSSI given as int32 rather than int16 reads as absent.
  EXPECT_FALSE(o->rssi);
  EXPECT_FALSE(o->paired);
  EXPECT_FALSE(o->connected);
}

// Counts how often one method name appears in an object's recorded call list.
size_t count(const std::vector<std::string>& calls, std::string_view name) {
  return static_cast<size_t>(std::count(calls.begin(), calls.end(), name));
}

TEST(BluezScan, DiscoveryFollowsItsDutyCycle) {
  BluezMock bluez;
  auto adapter = bluez.add_adapter();
  base::ManualClock clock;
  auto backend = BluezBackend::open(clock);
  ASSERT_TRUE(backend);
  struct Step {
    std::chrono::milliseconds after;
    size_t starts, stops;
  };
  // The first scan starts; 4 s later one stops; 30 s after the stop one starts again.
  const Step steps[] = {{0ms, 1, 0}, {3900ms, 1, 0}, {100ms, 1, 1}, {29900ms, 1, 1}, {100ms, 2, 1}};
  // Each step advances the clock by its delay, scans once and checks the running totals. At 3.9 s
  // there is no stop yet, at 4.0 s comes the first stop, 29.9 s after that there is no restart,
  // and 30.0 s after it comes the second start.
  for (const auto& step : steps) {
    clock.advance(step.after);
    ASSERT_TRUE(backend->scan());
    auto calls = bluez.calls(adapter);
    EXPECT_EQ(count(calls, "StartDiscovery"), step.starts) << step.after.count();
    EXPECT_EQ(count(calls, "StopDiscovery"), step.stops) << step.after.count();
  }
  EXPECT_TRUE(backend->discovering());
  // The second call finds discovery already off and sends nothing, so StopDiscovery totals two:
  // the one from the cycle and this one.
  backend->stop_discovery();
  backend->stop_discovery();  // not discovering any more: nothing to stop
  EXPECT_EQ(count(bluez.calls(adapter), "StopDiscovery"), 2u);
  EXPECT_FALSE(backend->discovering());
}

using sim::add_battery_board;

TEST(BluezScan, ReadsBatteriesAndKeepsTheirNotificationsOn) {
  BluezMock bluez;
  auto adapter = bluez.add_adapter();
  auto board = add_battery_board(bluez, adapter);
  auto backend = BluezBackend::open();
  ASSERT_TRUE(backend);

  auto first = backend->scan();
  ASSERT_TRUE(first) << first.error().text();
  // Slot 0 absent, slot 1 at 80, slot 2 unknown, as the battery board is built.
  const Batteries expected{BatterySlot::absent(), BatterySlot::of(80), BatterySlot::unknown()};
  EXPECT_TRUE(by_path(*first, board.device)->battery == expected);
  auto calls = bluez.calls(board.left);
  // The first scan turns notifications on and reads the level once; the characteristic at
  // board.odd gets no StartNotify.
  EXPECT_EQ(count(calls, "StartNotify"), 1u);
  EXPECT_EQ(count(calls, "ReadValue"), 1u);
  EXPECT_EQ(count(bluez.calls(board.odd), "StartNotify"), 0u);

  // Notifications on, level now from BlueZ's copy: no read, and the format is not read again.
  bluez.set(board.left, "org.bluez.GattCharacteristic1", "Value", sdbus::Variant(std::vector<uint8_t>{79}));
  auto second = backend->scan();
  ASSERT_TRUE(second);
  // Slot 1 takes the 79 set on BlueZ's copy without a new ReadValue.
  EXPECT_TRUE(by_path(*second, board.device)->battery[1] == BatterySlot::of(79));
  calls = bluez.calls(board.left);
  EXPECT_EQ(count(calls, "ReadValue"), 1u);
  EXPECT_EQ(count(calls, "StartNotify"), 1u);
  EXPECT_EQ(count(bluez.calls(board.left_format), "ReadValue"), 1u);

  // Gone and back with notifications off: switched on again.
  bluez.set(board.device, "org.bluez.Device1", "Connected", sdbus::Variant(false));
  // A disconnected board reports empty Batteries rather than its last levels.
  auto away = backend->scan();
  ASSERT_TRUE(away);
  EXPECT_TRUE(by_path(*away, board.device)->battery == Batteries{});
  bluez.set(board.left, "org.bluez.GattCharacteristic1", "Notifying", sdbus::Variant(false));
  bluez.set(board.device, "org.bluez.Device1", "Connected", sdbus::Variant(true));
  ASSERT_TRUE(backend->scan());
  // Notifying was false on reconnect, so scan calls StartNotify a second time.
  EXPECT_EQ(count(bluez.calls(board.left), "StartNotify"), 2u);
}

TEST(BluezScan, BlueZComingLaterAndRestartingIsNoFailure) {
  // The mock starts with no owner of org.bluez on the bus.
  BluezMock bluez(/*with_bluez=*/false);
  auto backend = BluezBackend::open();
  ASSERT_TRUE(backend) << "no owner of org.bluez is not an open failure";
  auto absent = backend->scan();
  ASSERT_FALSE(absent);
  // Without BlueZ, scan fails with a Platform error while open itself succeeded.
  EXPECT_TRUE(absent.error().is<BleError::Platform>());

  // Once BlueZ appears, the same backend scans without being reopened.
  bluez.start_bluez();
  auto adapter = bluez.add_adapter();
  auto device = bluez.add_device(adapter, "E4:1A:2C:3D:4E:5F", device_props("E4:1A:2C:3D:4E:5F", "Pellion"));
  auto boards = backend->scan();
  ASSERT_TRUE(boards) << boards.error().text();
  EXPECT_TRUE(by_path(*boards, device));

  // A stop makes scan fail again; after the restart, with a fresh adapter and device, scan finds
  // the new device.
  bluez.stop_bluez();
  EXPECT_FALSE(backend->scan());
  bluez.start_bluez();
  adapter = bluez.add_adapter();
  device = bluez.add_device(adapter, "E4:1A:2C:3D:4E:60", device_props("E4:1A:2C:3D:4E:60", "Pellion R"));
  boards = backend->scan();
  ASSERT_TRUE(boards) << boards.error().text();
  EXPECT_TRUE(by_path(*boards, device));
}

TEST(BluezWatch, ASignalFromBlueZEndsTheWait) {
  auto& log = sim::LogCapture::get();
  BluezMock bluez;
  auto adapter = bluez.add_adapter();
  auto device = bluez.add_device(adapter, "E4:1A:2C:3D:4E:5F", device_props("E4:1A:2C:3D:4E:5F", "Pellion"));
  base::ManualClock clock;
  auto backend = BluezBackend::open(clock);
  ASSERT_TRUE(backend);
  log.clear();
  std::atomic<bool> done{false};
  // watch blocks until a signal arrives or 3 s pass, so it runs on its own thread.
  std::thread t([&] {
    backend->watch(3s);
    done = true;
  });
  // Waits until watch sleeps on the manual clock before changing the property, so the signal lands
  // during the wait.
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  bluez.set(device, "org.bluez.Device1", "Connected", sdbus::Variant(true));
  ASSERT_TRUE(log.wait_for("woken by bluez"));
  // Then the 250 ms pause, on the clock: the 3 s never pass.
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  clock.advance(250ms);
  t.join();
  EXPECT_TRUE(done);
  // No timeout log, so the wait ended on the signal and not on the 3 s.
  EXPECT_EQ(log.count("nothing from bluez"), 0u);
}

TEST(BluezOpen, TheBusAddressComesFromTheEnvironment) {
  auto& log = sim::LogCapture::get();
  // The address expected when the variable is unset or not accepted.
  const std::string standard = "unix:path=/var/run/dbus/system_bus_socket";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/tmp/\xffþ", 1);
  // This value is replaced by the standard address, while the plain text below is kept as it is.
  EXPECT_EQ(system_bus_address(), standard);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "nonsense", 1);
  EXPECT_EQ(system_bus_address(), "nonsense");
  log.clear();
  // Opening on that address fails, and the failure is logged once with the prefix shown.
  EXPECT_FALSE(BluezBackend::open());
  EXPECT_EQ(log.count("2 dorn_ble::backend no BlueZ: "), 1u);
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Unsetting the variable brings back the standard address.
  EXPECT_EQ(system_bus_address(), standard);
}

// Connecting: the link comes after Connect (when needed) and the services' resolution.
TEST(BluezConnect, AResolvedBoardIsNotConnectedAgain) {
  auto& log = sim::LogCapture::get();
  BluezMock bluez;
  // Already connected and resolved, so connect_with should go straight to the link.
  auto board = add_live_board(bluez, /*connected=*/true);
  auto backend = BluezBackend::open();
  ASSERT_TRUE(backend);
  log.clear();
  auto link = backend->connect_with(board.device, kLiveService, kLiveKeyboardToHost, {true, false, false});
  ASSERT_TRUE(link) << link.error().text();
  // No Connect call and no connecting log: an already resolved board is used as it is.
  EXPECT_EQ(count(bluez.calls(board.device), "Connect"), 0u);
  EXPECT_EQ(log.count("connecting to"), 0u);
}

TEST(BluezConnect, LateResolutionOnTheClock) {
  BluezMock bluez;
  auto board = add_live_board(bluez, /*connected=*/false);
  base::ManualClock clock;
  auto backend = BluezBackend::open(clock);
  ASSERT_TRUE(backend);
  // Starts as an error, so a run that never assigns link still fails the assertion.
  std::expected<std::unique_ptr<GattLink>, BleError> link = std::unexpected(BleError::platform("not run"));
  // Resolved after 5 s: the link follows at the next 200 ms poll.
  run_on_clock(
      clock, 200ms, 40, [&] { link = backend->connect_with(board.device, kLiveService, kLiveHostToKeyboard, {false, true, false}); },
      [&](int step) {
        // Step 25 at 200 ms a step is 5 s; the link is expected at the next poll after that.
        if (step == 25) bluez.set(board.device, "org.bluez.Device1", "ServicesResolved", sdbus::Variant(true));
      });
  ASSERT_TRUE(link) << link.error().text();
  // Connect is called exactly once, since the board starts disconnected.
  EXPECT_EQ(count(bluez.calls(board.device), "Connect"), 1u);
}

TEST(BluezConnect, ServicesThatNeverResolve) {
  BluezMock bluez;
  auto board = add_live_board(bluez, /*connected=*/false);
  base::ManualClock clock;
  auto backend = BluezBackend::open(clock);
  ASSERT_TRUE(backend);
  std::expected<std::unique_ptr<GattLink>, BleError> link = std::unexpected(BleError::platform("not run"));
  // 200 steps of 200 ms give 40 s on the clock with no resolution; connect gives up within that
  // span with the text below.
  run_on_clock(clock, 200ms, 200, [&] { link = backend->connect(board.device, kLiveService, kLiveKeyboardToHost); });
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), board.device + " connected but BlueZ never resolved its services");
}

TEST(BluezConnect, Refusals) {
  BluezMock bluez;
  auto board = add_live_board(bluez);
  // Connected but not paired, with no Name or Alias, so it must be refused as not bonded.
  auto stranger = bluez.add_device(board.adapter, "E4:1A:2C:3D:4E:61",
                                   {{"Paired", sdbus::Variant(false)}, {"Connected", sdbus::Variant(true)}});
  auto backend = BluezBackend::open();
  ASSERT_TRUE(backend);
  struct Case {
    std::string name, path;
    Uuid service, characteristic;
    std::string text;
  };
  // Rows cover a path BlueZ does not know, a device that is not bonded, and a characteristic the
  // board lacks, which the text prints in lower case without dashes.
  const Case cases[] = {
      {"unknown path", board.adapter + "/dev_00_00_00_00_00_00", kLiveService, kLiveHostToKeyboard,
       board.adapter + "/dev_00_00_00_00_00_00 is not a device BlueZ knows"},
      {"not paired, no name", stranger, kLiveService, kLiveHostToKeyboard, stranger + " is not bonded to this machine"},
      {"service not carried", board.device, kSmpService, kSmpCharacteristic,
       board.device + " does not carry characteristic 2e8b0202c47d4a91b3e67c3b9d64e2f8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // connect takes no options, unlike connect_with above.
    auto link = backend->connect(c.path, c.service, c.characteristic);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().text(), c.text);
  }
}

}  // namespace
}  // namespace dorn::ble
