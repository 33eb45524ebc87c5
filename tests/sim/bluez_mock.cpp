/*
 * Runs a private D-Bus system bus and dbusmock's bluez5 template in a temporary folder, then grows
 * BlueZ objects on it with dbusmock's AddObject. Each device, service, characteristic and
 * descriptor is a mock object whose method bodies are Python strings. Values passed to Configure
 * become attributes that these bodies read, and socket pairs hand the test one end of the
 * program's writes, reads and acquired sockets. control_ carries the test's own calls, forger_
 * sends signals from a separate sender, and watch_ follows who owns the BlueZ name. The
 * constructor keeps this order: bus, address into the environment, connections, then BlueZ.
 */
#include "sim/bluez_mock.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "sim/child.h"

namespace sim {
namespace {

using dorn::core::uuid_text;
using Method = sdbus::Struct<std::string, std::string, std::string, std::string>;

constexpr const char* kMockIface = "org.freedesktop.DBus.Mock";
constexpr const char* kChr = "org.bluez.GattCharacteristic1";
// Both the bus and BlueZ get this long to come up; stop_bluez waits the same time for the name to
// go.
constexpr auto kStartWait = std::chrono::seconds(20);

// The bus: any local user may own names and send anything, as the tests need.
constexpr const char* kConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@DIR@/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="*"/>
  </policy>
</busconfig>
)";

// read_error takes precedence. If a reader was served, the body sends 'r' and waits for 'v'
// followed by the value, or 'e' followed by the error text. Otherwise it returns the stored Value
// property.
constexpr const char* kRead = R"(err = getattr(self, 'read_error', None)
if err:
    raise dbus.exceptions.DBusException(str(err), name='org.bluez.Error.Failed')
reader = getattr(self, 'reader', None)
if reader is not None:
    reader.send(b'r')
    got = reader.recv(65536)
    if got[:1] != b'v':
        raise dbus.exceptions.DBusException(got[1:].decode(), name='org.bluez.Error.Failed')
    ret = dbus.Array([dbus.Byte(b) for b in got[1:]], signature='y')
else:
    ret = dbus.Array([dbus.Byte(int(b)) for b in self.props[self.interface]['Value']], signature='y')
)";

// One end is kept as self.reader for ReadValue, and the other is returned. dbus-python's UnixFd
// duplicates the descriptor, so closing b leaves the returned one open.
constexpr const char* kServeReads = R"(import socket
a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
self.reader = a
ret = dbus.types.UnixFd(b.fileno())
b.close()
)";

// Every write is recorded with its "type" option and copied to the tap before write_error can fail
// it, so even a failed write is still seen.
constexpr const char* kWrite = R"(if not hasattr(self, 'writes'):
    self.writes = []
self.writes.append((bytes(args[0]), str(args[1].get('type', ''))))
tap = getattr(self, 'tap', None)
if tap is not None:
    tap.send(bytes(args[0]))
err = getattr(self, 'write_error', None)
if err:
    raise dbus.exceptions.DBusException(str(err), name='org.bluez.Error.Failed')
)";

constexpr const char* kTapWrites = R"(import socket
a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
self.tap = a
ret = dbus.types.UnixFd(b.fileno())
b.close()
)";

// The list is cleared as it is returned, so each write is reported by exactly one TakeWrites.
constexpr const char* kTakeWrites = R"(ret = [(dbus.ByteArray(b), t) for (b, t) in getattr(self, 'writes', [])]
self.writes = []
)";

// Builds the AcquireWrite and AcquireNotify bodies. With the sockets knob false, the call raises
// NotSupported. Otherwise the far end of a new pair either goes to the acquire tap as a message
// named after the method, or is kept under that name for TakePeer. A second acquire replaces the
// socket kept before. The near end is returned with the MTU knob's value.
std::string acquire_code(const std::string& method, const std::string& mtu_knob) {
  return "import socket\n"
         "if not getattr(self, 'sockets', True):\n"
         "    raise dbus.exceptions.DBusException('Not supported', name='org.bluez.Error.NotSupported')\n"
         "a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n"
         "if not hasattr(self, 'peers'):\n"
         "    self.peers = {}\n"
         "tap = getattr(self, 'acquire_tap', None)\n"
         "if tap is not None:\n"
         "    socket.send_fds(tap, [b'" + method + "'], [b.fileno()])\n"
         "    b.close()\n"
         "else:\n"
         "    self.peers['" + method + "'] = b\n"
         "ret = (dbus.types.UnixFd(a.fileno()), dbus.UInt16(int(getattr(self, '" + mtu_knob + "'))))\n"
         "a.close()\n";
}

constexpr const char* kTapAcquires = R"(import socket
a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
self.acquire_tap = a
ret = dbus.types.UnixFd(b.fileno())
b.close()
)";

// Connect fails while "refusals" lasts, then marks the device connected.
constexpr const char* kRefusingConnect = R"(n = getattr(self, 'refusals', 0)
if n > 0:
    self.refusals = n - 1
    raise dbus.exceptions.DBusException('Page Timeout', name='org.bluez.Error.Failed')
self.Set('org.bluez.Device1', 'Connected', dbus.Boolean(True))
)";

// pop fails when no socket waits under that method name, either because nothing acquired or
// because a tap took it; the caller gets that as an error.
constexpr const char* kTakePeer = R"(p = self.peers.pop(str(args[0]))
ret = dbus.types.UnixFd(p.fileno())
p.close()
)";

// Each key becomes an attribute of the mock object; this is how write_mtu, sockets, refusals,
// read_error and write_error reach the bodies above.
constexpr const char* kConfigure = R"(for k, v in args[0].items():
    setattr(self, str(k), v)
)";

}  // namespace

// The defaults are a paired, unconnected device with no UUIDs. Entries in `extra` replace matching
// keys or add new ones.
Props device_props(const std::string& address, const std::string& name, Props extra) {
  Props p{
      {"Address", sdbus::Variant(address)},
      {"AddressType", sdbus::Variant(std::string("random"))},
      {"Name", sdbus::Variant(name)},
      {"Alias", sdbus::Variant(name)},
      {"Paired", sdbus::Variant(true)},
      {"Connected", sdbus::Variant(false)},
      {"ServicesResolved", sdbus::Variant(false)},
      {"UUIDs", sdbus::Variant(std::vector<std::string>{})},
  };
  for (auto& [k, v] : extra) p[k] = std::move(v);
  return p;
}

BluezMock::BluezMock(bool with_bluez) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bluez-mock-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
  dir_ = pattern;
  std::string config = kConfig;
  // Only the first @DIR@ is replaced, and the configuration holds exactly one.
  config.replace(config.find("@DIR@"), 5, dir_);
  std::ofstream(dir_ + "/bus.conf") << config;

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  // The daemon prints its address to descriptor 3. Closing the parent's copy of the write end lets
  // read_line see the end of the pipe if the daemon dies first.
  bus_pid_ = spawn_logged({"/usr/bin/dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork", "--print-address=3"},
                   dir_ + "/bus.log", pipe_fds[1]);
  ::close(pipe_fds[1]);
  try {
    address_ = read_line(pipe_fds[0], kStartWait, "the bus did not start");
  } catch (...) {
    ::close(pipe_fds[0]);
    // A throwing constructor runs no destructor, so the daemon must be stopped here.
    stop_child(bus_pid_);
    throw;
  }
  ::close(pipe_fds[0]);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  control_ = sdbus::createSessionBusConnectionWithAddress(address_);
  forger_ = sdbus::createSessionBusConnectionWithAddress(address_);
  auto watch = dorn::ble::Bus::open(address_);
  if (!watch) throw std::runtime_error("cannot watch the test bus: " + watch.error());
  watch_ = *watch;
  if (with_bluez) start_bluez();
}

// BlueZ stops first, then the connections are closed before the bus they use goes away, and the
// folder is removed last.
BluezMock::~BluezMock() {
  stop_child(bluez_pid_);
  watch_.reset();
  forger_.reset();
  control_.reset();
  stop_child(bus_pid_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void BluezMock::start_bluez() {
  // The subscription and the previous owner are taken before spawning. Then a name taken quickly
  // is not missed, and a restart after stop_bluez waits for a new owner rather than accepting the
  // old one.
  auto sub = watch_->subscribe_bluez();
  if (!sub) throw std::runtime_error(sub.error());
  const std::string before = watch_->bluez_owner();
  bluez_pid_ = spawn_logged({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "bluez5"}, dir_ + "/bluez.log");
  const auto deadline = base::real_clock().now() + kStartWait;
  while (watch_->bluez_owner().empty() || watch_->bluez_owner() == before) {
    if (!sub->items().recv_until(deadline))
      throw std::runtime_error("BlueZ's stand-in did not start; see " + dir_ + "/bluez.log");
  }
}

void BluezMock::stop_bluez() {
  auto sub = watch_->subscribe_bluez();
  stop_child(bluez_pid_);
  const auto deadline = base::real_clock().now() + kStartWait;
  // When the deadline passes, the wait gives up without an error.
  while (!watch_->bluez_owner().empty())
    if (!sub->items().recv_until(deadline)) break;
}

std::string BluezMock::bluez_owner() const { return watch_->bluez_owner(); }

sdbus::IConnection& BluezMock::control() { return *control_; }

std::unique_ptr<sdbus::IProxy> BluezMock::mock(const std::string& path) {
  // Each call makes a fresh proxy on the control connection.
  return sdbus::createProxy(control(), "org.bluez", path);
}

std::string BluezMock::add_adapter(const std::string& name) {
  std::string path;
  mock("/org/bluez")
      ->callMethod("AddAdapter")
      .onInterface("org.bluez.Mock")
      .withArguments(name, std::string("corvane-test"))
      .storeResultsTo(path);
  mock(path)->callMethod("SetDiscoveryFilter").onInterface("org.bluez.Adapter1").withArguments(Props{});
  return path;
}

std::string BluezMock::add_device(const std::string& adapter, const std::string& address, Props props) {
  std::string node = "dev_" + address;
  // Every character is upper-cased and colons become underscores, then the "dev_" prefix is
  // restored. For example, "e4:1a:2c:3d:4e:5f" gives "dev_E4_1A_2C_3D_4E_5F".
  for (auto& c : node) c = c == ':' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  node.replace(0, 4, "dev_");
  std::string path = adapter + "/" + node;
  // Connect and Disconnect have empty bodies: they succeed and are logged for calls() but change
  // nothing until refuse_connections replaces Connect.
  std::vector<Method> methods{{"Connect", "", "", ""}, {"Disconnect", "", "", ""}};
  mock("/org/bluez")
      ->callMethod("AddObject")
      .onInterface(kMockIface)
      .withArguments(path, std::string("org.bluez.Device1"), props, methods);
  return path;
}

void BluezMock::remove_object(const std::string& path) {
  mock("/org/bluez")->callMethod("RemoveObject").onInterface(kMockIface).withArguments(path);
}

void BluezMock::set(const std::string& path, const std::string& interface, const std::string& name,
                    sdbus::Variant value) {
  mock(path)->callMethod("Set").onInterface("org.freedesktop.DBus.Properties").withArguments(interface, name, value);
}

void BluezMock::add_property(const std::string& path, const std::string& interface, const std::string& name,
                             sdbus::Variant value) {
  mock(path)->callMethod("AddProperty").onInterface(kMockIface).withArguments(interface, name, value);
}

std::string BluezMock::add_service(const std::string& device, int handle, dorn::core::Uuid uuid) {
  char node[16];
  // The handle is written as four lowercase hex digits, so 0x40 gives "service0040";
  // characteristics and descriptors follow the same pattern.
  std::snprintf(node, sizeof node, "service%04x", handle);
  std::string path = device + "/" + node;
  Props props{{"UUID", sdbus::Variant(uuid_text(uuid))},
              {"Primary", sdbus::Variant(true)},
              {"Device", sdbus::Variant(sdbus::ObjectPath(device))}};
  mock("/org/bluez")
      ->callMethod("AddObject")
      .onInterface(kMockIface)
      .withArguments(path, std::string("org.bluez.GattService1"), props, std::vector<Method>{});
  return path;
}

std::string BluezMock::add_characteristic(const std::string& service, int handle, const CharacteristicSpec& spec) {
  char node[16];
  std::snprintf(node, sizeof node, "char%04x", handle);
  std::string path = service + "/" + node;
  Props props{{"UUID", sdbus::Variant(uuid_text(spec.uuid))},
              {"Service", sdbus::Variant(sdbus::ObjectPath(service))},
              {"Value", sdbus::Variant(spec.value)},
              {"Notifying", sdbus::Variant(spec.notifying)},
              {"Flags", sdbus::Variant(std::vector<std::string>{"read", "write", "write-without-response", "notify"})}};
  if (spec.mtu) props["MTU"] = sdbus::Variant(*spec.mtu);
  std::vector<Method> methods{
      {"ReadValue", "a{sv}", "ay", kRead},
      {"WriteValue", "aya{sv}", "", kWrite},
      {"StartNotify", "", "", "self.Set(self.interface, 'Notifying', True)"},
      {"StopNotify", "", "", "self.Set(self.interface, 'Notifying', False)"},
      {"AcquireWrite", "a{sv}", "hq", acquire_code("AcquireWrite", "write_mtu")},
      {"AcquireNotify", "a{sv}", "hq", acquire_code("AcquireNotify", "notify_mtu")},
      {"TakePeer", "s", "h", kTakePeer},
      {"TakeWrites", "", "a(ays)", kTakeWrites},
      {"TapWrites", "", "h", kTapWrites},
      {"TapAcquires", "", "h", kTapAcquires},
      {"ServeReads", "", "h", kServeReads},
      {"Configure", "a{sv}", "", kConfigure},
  };
  mock("/org/bluez")->callMethod("AddObject").onInterface(kMockIface).withArguments(path, std::string(kChr), props, methods);
  // The knobs are set right after the object is added, so every acquire body finds write_mtu,
  // notify_mtu and sockets.
  configure(path, {{"write_mtu", sdbus::Variant(spec.write_mtu)},
                   {"notify_mtu", sdbus::Variant(spec.notify_mtu)},
                   {"sockets", sdbus::Variant(spec.sockets)}});
  return path;
}

std::string BluezMock::add_descriptor(const std::string& characteristic, int handle, dorn::core::Uuid uuid,
                                      std::vector<uint8_t> value) {
  char node[16];
  std::snprintf(node, sizeof node, "desc%04x", handle);
  std::string path = characteristic + "/" + node;
  Props props{{"UUID", sdbus::Variant(uuid_text(uuid))},
              {"Characteristic", sdbus::Variant(sdbus::ObjectPath(characteristic))},
              {"Value", sdbus::Variant(value)}};
  std::vector<Method> methods{{"ReadValue", "a{sv}", "ay", kRead}, {"Configure", "a{sv}", "", kConfigure}};
  mock("/org/bluez")
      ->callMethod("AddObject")
      .onInterface(kMockIface)
      .withArguments(path, std::string("org.bluez.GattDescriptor1"), props, methods);
  return path;
}

void BluezMock::configure(const std::string& path, Props knobs) {
  // The knob setter sits on the object's own interface.
  auto proxy = mock(path);
  // Descriptors are told apart by "/desc" in their path, because each Configure sits on its
  // object's own interface.
  auto call = proxy->createMethodCall(path.find("/desc") != std::string::npos ? "org.bluez.GattDescriptor1" : kChr,
                                      "Configure");
  call << knobs;
  proxy->callMethod(call);
}

void BluezMock::notify(const std::string& characteristic, const std::vector<uint8_t>& bytes) {
  set(characteristic, kChr, "Value", sdbus::Variant(bytes));
}

void BluezMock::emit_properties_changed(const std::string& path, const std::string& interface, Props changed) {
  // These are PropertiesChanged's arguments, matching the signature below: the interface, the
  // changed properties and an empty list of invalidated names.
  std::vector<sdbus::Variant> args{sdbus::Variant(interface), sdbus::Variant(changed),
                                   sdbus::Variant(std::vector<std::string>{})};
  mock(path)
      ->callMethod("EmitSignal")
      .onInterface(kMockIface)
      .withArguments(std::string("org.freedesktop.DBus.Properties"), std::string("PropertiesChanged"),
                     sdbus::Signature("sa{sv}as"), args);
}

void BluezMock::forge_notification(const std::string& destination, const std::string& characteristic,
                                   const std::vector<uint8_t>& bytes) {
  // forger_ is not the connection that owns org.bluez, so this signal is unicast to `destination`
  // from a different sender.
  auto object = sdbus::createObject(*forger_, characteristic);
  auto signal = object->createSignal("org.freedesktop.DBus.Properties", "PropertiesChanged");
  signal << std::string(kChr) << Props{{"Value", sdbus::Variant(bytes)}} << std::vector<std::string>{};
  signal.setDestination(destination);
  signal.send();
  // A round trip on the same connection: the forgery has reached the bus before this returns.
  std::string id;
  sdbus::createProxy(*forger_, "org.freedesktop.DBus", "/org/freedesktop/DBus")
      ->callMethod("GetId")
      .onInterface("org.freedesktop.DBus")
      .storeResultsTo(id);
}

dorn::ble::Fd BluezMock::take_peer(const std::string& characteristic, const std::string& method) {
  sdbus::UnixFd fd;
  // The descriptor's ownership passes to the returned Fd.
  mock(characteristic)->callMethod("TakePeer").onInterface(kChr).withArguments(method).storeResultsTo(fd);
  return dorn::ble::Fd(fd.release());
}

dorn::ble::Fd BluezMock::tap_acquires(const std::string& characteristic) {
  sdbus::UnixFd fd;
  mock(characteristic)->callMethod("TapAcquires").onInterface(kChr).storeResultsTo(fd);
  return dorn::ble::Fd(fd.release());
}

// Replaces Connect with the refusing body and adds a Configure on Device1 to set refusals, then
// marks the device disconnected. With times 2, the first two Connect calls fail with Page Timeout
// and the third sets Connected to true.
void BluezMock::refuse_connections(const std::string& device, int times) {
  auto proxy = mock(device);
  proxy->callMethod("AddMethod")
      .onInterface(kMockIface)
      .withArguments(std::string("org.bluez.Device1"), std::string("Connect"), std::string(""), std::string(""),
                     std::string(kRefusingConnect));
  proxy->callMethod("AddMethod")
      .onInterface(kMockIface)
      .withArguments(std::string("org.bluez.Device1"), std::string("Configure"), std::string("a{sv}"),
                     std::string(""), std::string(kConfigure));
  auto call = proxy->createMethodCall("org.bluez.Device1", "Configure");
  call << Props{{"refusals", sdbus::Variant(int32_t{times})}};
  proxy->callMethod(call);
  set(device, "org.bluez.Device1", "Connected", sdbus::Variant(false));
}

dorn::ble::Fd BluezMock::tap_writes(const std::string& characteristic) {
  sdbus::UnixFd fd;
  mock(characteristic)->callMethod("TapWrites").onInterface(kChr).storeResultsTo(fd);
  return dorn::ble::Fd(fd.release());
}

dorn::ble::Fd BluezMock::serve_reads(const std::string& characteristic) {
  sdbus::UnixFd fd;
  mock(characteristic)->callMethod("ServeReads").onInterface(kChr).storeResultsTo(fd);
  return dorn::ble::Fd(fd.release());
}

// Writes come back in the order they were made, each with its "type" option, which is empty when
// the call gave none.
std::vector<std::pair<std::vector<uint8_t>, std::string>> BluezMock::take_writes(const std::string& characteristic) {
  std::vector<sdbus::Struct<std::vector<uint8_t>, std::string>> got;
  mock(characteristic)->callMethod("TakeWrites").onInterface(kChr).storeResultsTo(got);
  std::vector<std::pair<std::vector<uint8_t>, std::string>> out;
  for (auto& s : got) out.emplace_back(std::get<0>(s), std::get<1>(s));
  return out;
}

// This is dbusmock's call log for the object at `path`, in call order.
std::vector<std::string> BluezMock::calls(const std::string& path) {
  std::vector<sdbus::Struct<uint64_t, std::string, std::vector<sdbus::Variant>>> got;
  mock(path)->callMethod("GetCalls").onInterface(kMockIface).storeResultsTo(got);
  std::vector<std::string> out;
  // The test's own knobs and taps are no calls of the program's.
  for (auto& c : got)
    if (auto name = std::get<1>(c); name != "Configure" && name != "TakePeer" && name != "TakeWrites" &&
                                             name != "TapWrites" && name != "TapAcquires" && name != "ServeReads")
      out.push_back(name);
  return out;
}

}  // namespace sim
