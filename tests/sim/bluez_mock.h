#pragma once
// BlueZ for the tests: a private dbus-daemon used as the system bus, with python3-dbusmock's bluez5
// template serving "org.bluez" on it, both started and stopped here by process id.
//
// Starting sets DBUS_SYSTEM_BUS_ADDRESS in this process, so the backend under test finds the bus as
// it finds the real one. The test then adds what BlueZ would show: adapters, devices, and GATT
// services, characteristics and descriptors as org.bluez.GattService1 / GattCharacteristic1 /
// GattDescriptor1 objects, whose AcquireWrite / AcquireNotify answer with a socket (the other end
// stays with the test: `take_peer`) and whose notifications are PropertiesChanged signals of "Value".
//
// The daemon and the mock write to files in the test's temporary folder, never to a pipe.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "dorn/ble/bus.h"
#include "dorn/core/gatt_link.h"

namespace sim {

using Props = std::map<std::string, sdbus::Variant>;

// What a characteristic offers.
struct CharacteristicSpec {
  dorn::core::Uuid uuid = 0;
  std::vector<uint8_t> value;     // "Value", also what ReadValue answers
  bool notifying = false;         // "Notifying"
  std::optional<uint16_t> mtu;    // the "MTU" property; none leaves it out
  uint16_t write_mtu = 185;       // what AcquireWrite answers
  uint16_t notify_mtu = 247;      // what AcquireNotify answers
  bool sockets = true;            // false: AcquireWrite and AcquireNotify are refused
};

class BluezMock {
 public:
  // Starts the bus and, unless `with_bluez` is false, BlueZ on it.
  explicit BluezMock(bool with_bluez = true);
  // Stops BlueZ, then the bus.
  ~BluezMock();
  BluezMock(const BluezMock&) = delete;
  BluezMock& operator=(const BluezMock&) = delete;

  const std::string& address() const { return address_; }
  // The temporary folder of the bus's files and logs, removed with it.
  const std::string& dir() const { return dir_; }
  // Starts (again) or stops the bluez5 mock; a restart gets a new unique name and an empty tree.
  void start_bluez();
  void stop_bluez();
  std::string bluez_owner() const;

  // The adapter "/org/bluez/NAME", with its discovery filter set (the template's StartDiscovery needs it).
  std::string add_adapter(const std::string& name = "hci0");
  // A device under the adapter with exactly these Device1 properties; "Connect" only records the call.
  std::string add_device(const std::string& adapter, const std::string& address, Props props);
  void remove_object(const std::string& path);
  // Sets a property (it must exist); BlueZ's PropertiesChanged follows.
  void set(const std::string& path, const std::string& interface, const std::string& name, sdbus::Variant value);
  // Adds a property that the object did not have.
  void add_property(const std::string& path, const std::string& interface, const std::string& name,
                    sdbus::Variant value);

  std::string add_service(const std::string& device, int handle, dorn::core::Uuid uuid);
  std::string add_characteristic(const std::string& service, int handle, const CharacteristicSpec& spec);
  std::string add_descriptor(const std::string& characteristic, int handle, dorn::core::Uuid uuid,
                             std::vector<uint8_t> value);
  // Knobs of a characteristic or descriptor: "read_error" (text: ReadValue fails with it),
  // "write_error" (text: WriteValue fails with it, after the bytes were taken).
  void configure(const std::string& path, Props knobs);

  // A notification as BlueZ sends it: PropertiesChanged with "Value" (and sets the property).
  void notify(const std::string& characteristic, const std::vector<uint8_t>& bytes);
  // Any PropertiesChanged body, from BlueZ.
  void emit_properties_changed(const std::string& path, const std::string& interface, Props changed);
  // The same signal sent by another connection straight to `destination`: a forgery.
  void forge_notification(const std::string& destination, const std::string& characteristic,
                          const std::vector<uint8_t>& bytes);

  // The test's end of the socket an AcquireWrite or AcquireNotify handed out ("AcquireWrite").
  dorn::ble::Fd take_peer(const std::string& characteristic, const std::string& method);
  // From now on the test's end of each socket AcquireWrite or AcquireNotify hands out arrives at the
  // returned socket (SCM_RIGHTS, the method's name as the message) instead of waiting for take_peer.
  dorn::ble::Fd tap_acquires(const std::string& characteristic);
  // The device drops its connection, and its next `times` Connect calls fail as an unreachable
  // device's do; the one after connects.
  void refuse_connections(const std::string& device, int times);
  // From now on each WriteValue's bytes also arrive, one message each, at the returned socket.
  dorn::ble::Fd tap_writes(const std::string& characteristic);
  // From now on each ReadValue sends "r" to the returned socket and answers what comes back: "v" and
  // the value, or "e" and the text of the failure.
  dorn::ble::Fd serve_reads(const std::string& characteristic);
  // What WriteValue was given since the last call: bytes and "type".
  std::vector<std::pair<std::vector<uint8_t>, std::string>> take_writes(const std::string& characteristic);
  // Names of the methods called on the object, in order (the test's own knobs left out).
  std::vector<std::string> calls(const std::string& path);

 private:
  sdbus::IConnection& control();
  std::unique_ptr<sdbus::IProxy> mock(const std::string& path);

  std::string dir_;
  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t bluez_pid_ = -1;
  std::unique_ptr<sdbus::IConnection> control_;
  std::unique_ptr<sdbus::IConnection> forger_;
  std::shared_ptr<dorn::ble::Bus> watch_;  // to wait for org.bluez to appear
};

// A device record as BlueZ gives it: the defaults below, then `extra` over them.
Props device_props(const std::string& address, const std::string& name, Props extra = {});

}  // namespace sim
