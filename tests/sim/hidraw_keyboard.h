#pragma once
// A keyboard plugged into the test bed: its USB device, vendor HID interface and hidraw node, with
// the keyboard model answering on the node. Reports keep their boundaries: each read returns exactly
// one report (cut to the reader's buffer, as hidraw does).
#include <memory>
#include <mutex>
#include <string>

#include "sim/keyboard.h"
#include "sim/testbed.h"

typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

namespace sim {

struct HidrawOptions {
  // A boot-keyboard interface without the vendor usage page comes first, as on real boards.
  bool boot_interface_first = false;
  // Without the vendor interface at all.
  bool vendor_interface = true;
};

class HidrawKeyboard {
 public:
  HidrawKeyboard(Testbed& tb, KeyboardSpec spec, UsbSpec usb, HidrawOptions options = {});
  ~HidrawKeyboard();
  HidrawKeyboard(const HidrawKeyboard&) = delete;
  HidrawKeyboard& operator=(const HidrawKeyboard&) = delete;

  Keyboard& keyboard() { return keyboard_; }
  const UsbSpec& usb() const { return usb_; }
  const std::string& usb_path() const { return usb_path_; }
  const std::string& devnode() const { return devnode_; }

  // Pulls the cable: an open node fails its reads and writes, then the devices leave sysfs.
  void unplug();

  // umockdev callbacks (on the test bed's worker thread).
  bool handle_ioctl(UMockdevIoctlClient* client);
  bool handle_read(UMockdevIoctlClient* client);
  bool handle_write(UMockdevIoctlClient* client);
  void client_connected();

 private:
  void wake_reader();

  Testbed& tb_;
  Keyboard keyboard_;
  UsbSpec usb_;
  std::string usb_path_;
  std::string devnode_;
  UMockdevIoctlBase* handler_ = nullptr;
  std::mutex mutex_;
  bool marker_ = false;  // one wake-up byte waits on the node
  bool unplugged_ = false;
  // Our own hold on the node's terminal, so its number is not handed to a later keyboard of the same
  // test bed after an unplug (umockdev refuses a terminal it has seen before).
  int pty_hold_ = -1;
};

}  // namespace sim
