#pragma once
// A umockdev test bed with USB device trees. The code under test runs the real libudev, hidapi and
// libusb against it (the test binary runs under umockdev-wrapper).
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
struct libusb_context;

namespace sim {

// Ends a transfer a device model held while it was busy (any thread, at most once): no errno when
// the device took it, else the errno the host's transfer fails with.
using TransferDone = std::function<void(std::optional<int> error)>;

// One USB device as the kernel would describe it.
struct UsbSpec {
  uint16_t vid = 0;
  uint16_t pid = 0;
  std::optional<std::string> serial;
  std::string product = "device";
  std::string manufacturer = "Norvik";
  uint8_t bus = 1;
  uint8_t devnum = 2;
  std::vector<uint8_t> ports{1};
  uint16_t release = 0x0100;  // bcdDevice

  std::string sysname() const;  // "1-2.10.3"
};

class Testbed {
 public:
  // Whether the bed keeps a libusb context (and so libusb's udev monitor) from the start; see the
  // constructor. umockdev hands every announcement to each monitor's socket, whose queue holds ten
  // (net.unix.max_dgram_qlen) and ends the process when one is full: a monitor whose thread a busy
  // machine starves must not be there while a test adds many devices in a row that no one reads.
  enum class Monitor { Libusb, None };
  explicit Testbed(Monitor monitor = Monitor::Libusb);
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  UMockdevTestbed* raw() const { return tb_; }

  // Adds a USB device (the kernel's "add" event is sent) and returns its sysfs path.
  std::string add_usb_device(const UsbSpec& spec);
  // Adds a USB device from a record in umockdev's text form (see add_child_record), with the device
  // node the record names; returns its sysfs path.
  std::string add_usb_device_record(const std::string& record);
  // Adds a device below `parent`; it is removed together with the USB device it belongs to.
  std::string add_child(const std::string& usb_path, const std::string& subsystem, const std::string& name,
                        const std::string& parent, const std::vector<std::string>& attributes,
                        const std::vector<std::string>& properties);
  // Adds a device record in umockdev's text form ("P: /devices/...", "N: node", "E:", "A:", "L:");
  // the only way that also creates its device node.
  std::string add_child_record(const std::string& usb_path, const std::string& record);
  // Unplugs a USB device with everything below it: "remove" events deepest first, then the sysfs tree.
  void unplug(const std::string& usb_path);

  // The next unused hidraw number (a node name is never reused within one test bed).
  int next_hidraw();
  // Takes a removed node's hold on its terminal and keeps it open for the bed's whole life, so that
  // the terminal's number is not handed out again: umockdev of this Debian release leaves its map
  // entry of a removed node's terminal behind, and a later node given the same number ends the
  // process on the clash.
  void keep_terminal(int fd);

 private:
  UMockdevTestbed* tb_;
  // Holds libusb's event monitor open for the bed's whole life (see the constructor).
  libusb_context* usb_ = nullptr;
  std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> children_;
  int hidraw_ = 0;
  std::vector<int> terminals_;
};

// Device trees of every model and bootloader of the device table, for hot-plug tests.
struct NamedUsbSpec {
  std::string name;
  UsbSpec spec;
};
std::vector<NamedUsbSpec> all_known_devices();

}  // namespace sim
