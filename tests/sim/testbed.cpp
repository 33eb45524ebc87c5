/*
 * Builds a umockdev test bed of USB devices and their child nodes, and takes them away again the
 * way an unplug does. Devices come from a spec or from a record. children_ maps each USB device's
 * sysfs path to the child paths added under it, in order, so unplug can send remove events for the
 * children before the device itself. The mutex guards the child map, the hidraw counter and the
 * kept terminals. all_known_devices turns a fixed list of names and ids into specs with distinct
 * serials, device numbers and port paths.
 */
#include "sim/testbed.h"

#include <libusb.h>
#include <umockdev.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace sim {
namespace {

std::string hex4(uint16_t v) {
  char buf[8];
  // Four lowercase hex digits, zero padded: 0x483 gives "0483".
  std::snprintf(buf, sizeof buf, "%04x", v);
  return buf;
}

std::vector<gchar*> to_c(const std::vector<std::string>& v) {
  std::vector<gchar*> out;
  // The array points into the strings of v, so it is valid only while v lives and is unchanged;
  // the trailing null ends the list for umockdev.
  for (const auto& s : v) out.push_back(const_cast<gchar*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Adds a device record; returns its sysfs path (from the record's "P:" line).
std::string add_record(UMockdevTestbed* tb, const std::string& record) {
  GError* err = nullptr;
  if (!umockdev_testbed_add_from_string(tb, record.c_str(), &err)) {
    std::string msg = err ? err->message : "unknown";
    if (err) g_error_free(err);
    throw std::runtime_error("cannot add device record: " + msg);
  }
  // The path is the record's P: value with /sys in front: "P: /devices/usb1/1-2" gives
  // "/sys/devices/usb1/1-2".
  const auto start = record.find("P: ") + 3;
  return "/sys" + record.substr(start, record.find('\n', start) - start);
}

}  // namespace

std::string UsbSpec::sysname() const {
  std::string s = std::to_string(bus) + "-";
  // The bus, a dash, then the ports joined by dots: bus 1 with ports {2, 3} gives "1-2.3".
  for (size_t i = 0; i < ports.size(); ++i) s += (i ? "." : "") + std::to_string(ports[i]);
  return s;
}

Testbed::Testbed(Monitor monitor) : tb_(umockdev_testbed_new()) {
  if (!tb_) throw std::runtime_error("cannot create the umockdev test bed");
  // libusb opens one udev monitor with its first context and closes it with its last. A flash opens
  // and closes contexts while a bootloader model may be announcing its own unplug; umockdev of this
  // Debian release ends the whole process when a monitor closes between its connect and its send.
  // One context held here keeps that monitor open until the bed goes away. Without it libusb still
  // works, only with the race.
  if (monitor == Monitor::Libusb && libusb_init(&usb_) != 0) usb_ = nullptr;
}

Testbed::~Testbed() {
  // Terminals handed over by keep_terminal are closed first, then the held libusb context, then
  // the bed.
  for (const int fd : terminals_) ::close(fd);
  if (usb_) libusb_exit(usb_);
  g_object_unref(tb_);
}

std::string Testbed::add_usb_device(const UsbSpec& s) {
  char busdev[32];
  std::snprintf(busdev, sizeof busdev, "/dev/bus/usb/%03u/%03u", s.bus, s.devnum);
  // Sysfs attributes as name and value pairs; the serial is added only when the spec has one.
  std::vector<std::string> attrs{"idVendor", hex4(s.vid), "idProduct", hex4(s.pid), "bcdDevice", hex4(s.release),
                                 "busnum", std::to_string(s.bus), "devnum", std::to_string(s.devnum),
                                 "product", s.product, "manufacturer", s.manufacturer};
  if (s.serial) attrs.insert(attrs.end(), {"serial", *s.serial});
  char product[32];
  // Hex without padding: vid 0x483, pid 0xdf11 and release 0x200 give 483/df11/200.
  std::snprintf(product, sizeof product, "%x/%x/%x", s.vid, s.pid, s.release);
  std::vector<std::string> props{"DEVTYPE", "usb_device", "BUSNUM", std::to_string(s.bus), "DEVNUM",
                                 std::to_string(s.devnum), "PRODUCT", product};
  auto a = to_c(attrs);
  auto p = to_c(props);
  gchar* path = umockdev_testbed_add_devicev(tb_, "usb", s.sysname().c_str(), nullptr, a.data(), p.data());
  if (!path) throw std::runtime_error("cannot add USB device " + s.sysname());
  std::string out(path);
  g_free(path);
  std::lock_guard lock(mutex_);
  // An empty child list makes the device known to unplug even before any child is added.
  children_[out];
  return out;
}

std::string Testbed::add_usb_device_record(const std::string& record) {
  const std::string path = add_record(tb_, record);
  std::lock_guard lock(mutex_);
  children_[path];
  return path;
}

std::string Testbed::add_child(const std::string& usb_path, const std::string& subsystem, const std::string& name,
                               const std::string& parent, const std::vector<std::string>& attributes,
                               const std::vector<std::string>& properties) {
  auto a = to_c(attributes);
  auto p = to_c(properties);
  gchar* path = umockdev_testbed_add_devicev(tb_, subsystem.c_str(), name.c_str(), parent.c_str(), a.data(), p.data());
  if (!path) throw std::runtime_error("cannot add device " + name);
  std::string out(path);
  g_free(path);
  std::lock_guard lock(mutex_);
  // Children keep the order they were added in, and unplug reverses it.
  children_[usb_path].push_back(out);
  return out;
}

std::string Testbed::add_child_record(const std::string& usb_path, const std::string& record) {
  const std::string path = add_record(tb_, record);
  std::lock_guard lock(mutex_);
  children_[usb_path].push_back(path);
  return path;
}

void Testbed::unplug(const std::string& usb_path) {
  std::vector<std::string> kids;
  {
    std::lock_guard lock(mutex_);
    auto it = children_.find(usb_path);
    // An unknown or already unplugged path does nothing, so a second unplug has no effect.
    if (it == children_.end()) return;
    // The list is taken out under the lock, and the events are sent after the lock is released.
    kids = std::move(it->second);
    children_.erase(it);
  }
  // Remove events go from the last child to the first and then to the device; the nodes are
  // deleted, in the same order, only after all the events are sent.
  for (auto it = kids.rbegin(); it != kids.rend(); ++it) umockdev_testbed_uevent(tb_, it->c_str(), "remove");
  umockdev_testbed_uevent(tb_, usb_path.c_str(), "remove");
  for (auto it = kids.rbegin(); it != kids.rend(); ++it) umockdev_testbed_remove_device(tb_, it->c_str());
  umockdev_testbed_remove_device(tb_, usb_path.c_str());
}

int Testbed::next_hidraw() {
  std::lock_guard lock(mutex_);
  // Returns successive numbers, one per call, under the lock.
  return hidraw_++;
}

void Testbed::keep_terminal(int fd) {
  std::lock_guard lock(mutex_);
  // From here on the bed owns the descriptor and closes it when the bed goes away.
  terminals_.push_back(fd);
}

std::vector<NamedUsbSpec> all_known_devices() {
  struct Id {
    const char* name;
    uint16_t vid, pid;
  };
  static constexpr Id ids[] = {
      {"STM32 DFU", 0x0483, 0xDF11},          {"HalfKay", 0x16C0, 0x0478},
      {"Emberlok Pellion STM32", 0x2E8B, 0x0791}, {"Emberlok Pellion GD32", 0x2E8B, 0x1791},
      {"Emberlok Wireless Pellion", 0x2E8B, 0x0792}, {"Emberlok Skelmir Aurel", 0x2E8B, 0x2000},
      {"Emberlok Skelmir Nimb", 0x2E8B, 0x2001}, {"Emberlok Skelmir Original", 0x2E8B, 0x2002},
      {"Emberlok Quarrender", 0x2E8B, 0x2003},  {"Skelmir QV", 0x2E8B, 0x1307},
      {"Skelmir QV Aurel", 0x2E8B, 0x2010},     {"Skelmir QV Nimb", 0x2E8B, 0x2020},
      {"Skelmir QV Original", 0x2E8B, 0x2030},  {"Skelmir QV Original 2", 0x2E8B, 0x4974},
      {"Skelmir QV Nimb 2", 0x2E8B, 0x4975},    {"Skelmir QV Aurel 2", 0x2E8B, 0x4976},
      {"Fennic QV", 0x2E8B, 0x6060},            {"Fennic QV Standard", 0x2E8B, 0xC6CE},
      {"Fennic QV Aurel", 0x2E8B, 0xC6CF},      {"Quarrender", 0x2E8B, 0x1969},
      {"Quarrender B", 0x2E8B, 0x1972},         {"Pellion", 0x2E8B, 0x1977},
      {"Wireless Pellion", 0x2E8B, 0x1978},
  };
  std::vector<NamedUsbSpec> out;
  uint8_t n = 0;
  for (const auto& id : ids) {
    UsbSpec s;
    s.vid = id.vid;
    s.pid = id.pid;
    s.product = id.name;
    // The index n keeps each entry distinct: n = 5 gives serial-5, device number 15 and ports {2,
    // 6}, so the sysname is 1-2.6.
    s.serial = std::string("serial-") + std::to_string(n);
    s.bus = 1;
    s.devnum = static_cast<uint8_t>(10 + n);
    s.ports = {static_cast<uint8_t>(1 + n % 4), static_cast<uint8_t>(1 + n)};
    out.push_back({id.name, s});
    ++n;
  }
  return out;
}

}  // namespace sim
