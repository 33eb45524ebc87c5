#pragma once
// A hidraw node on the test bed: one HID interface of a USB device (the usb_interface, its hid device
// with the report descriptor, and /dev/hidrawN), answering the HID ioctls hidapi asks and carrying
// whole reports between the host and a device model. Each read returns exactly one input report (cut
// to the reader's buffer, as hidraw does); each write hands one output report to the model.
//
// The node is a terminal under umockdev, which is a byte stream. To keep report boundaries the node
// holds one wake-up byte on the terminal while the model has input, so poll() wakes, and answers the
// read itself with one report.
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/ioctl_gate.h"
#include "sim/testbed.h"

typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

namespace sim {

using Bytes = std::vector<uint8_t>;

// What a device does behind a hidraw node. Called on the test bed's worker thread: never block.
class HidModel {
 public:
  virtual ~HidModel() = default;
  // A host opened the node.
  virtual void opened() {}
  // One output report from the host, without the report id the kernel takes off.
  virtual void output_report(std::span<const uint8_t> report) = 0;
  // An errno to fail this output report with (the device did not take it); asked before
  // `output_report`, which then never sees the report.
  virtual std::optional<int> refuse_output(std::span<const uint8_t> /*report*/) { return std::nullopt; }
  // Asked after `output_report`: true when the device is still busy with that report (it NAKs), so
  // the host's write returns only when the model calls `done` (from another thread, never from
  // inside this call), as the kernel's SET_REPORT waits for the device.
  virtual bool hold_output(TransferDone /*done*/) { return false; }
  // The next input report for the host, if any.
  virtual std::optional<Bytes> input_report() = 0;
  virtual bool has_input_report() const = 0;
};

// A vendor-defined interface (usage page 0xFF60, usage 0x61) with 32-byte reports and no report id.
const Bytes& vendor_report_descriptor();
// A boot keyboard (generic desktop page, usage 6).
const Bytes& boot_keyboard_report_descriptor();

class HidrawNode {
 public:
  // Adds interface `interface` below the USB device at `usb_path` (described by `usb`) with the
  // next hidraw number of the test bed. Without a model nobody answers on the node (a host cannot
  // open it), as for an interface the host never uses.
  HidrawNode(Testbed& tb, const std::string& usb_path, const UsbSpec& usb, int interface, Bytes report_descriptor,
             HidModel* model);
  ~HidrawNode();
  HidrawNode(const HidrawNode&) = delete;
  HidrawNode& operator=(const HidrawNode&) = delete;

  const std::string& devnode() const { return devnode_; }

  // The model has queued input: wakes a reader waiting on the node. Any thread.
  void input_ready();
  // The device is gone: an open node fails its reads and writes from now on, and a write the model
  // holds. The sysfs entries leave with the USB device (Testbed::unplug).
  void disconnect();
  // The node file's mode, as udev sets it: 0 refuses every open by a user other than root (a node
  // udev has not yet handed to the user), 0666 lets anyone open it.
  void set_mode(unsigned mode);

  // umockdev callbacks (on the test bed's worker thread, through gate_ while the node lives).
  bool handle_ioctl(UMockdevIoctlClient* client);
  bool handle_read(UMockdevIoctlClient* client);
  bool handle_write(UMockdevIoctlClient* client);
  void client_connected();

 private:
  void leave_marker();  // with mutex_ held
  void finish_write(uint64_t id, std::optional<int> error);

  // A write the model holds, waiting for its `done`.
  struct HeldWrite {
    UMockdevIoctlClient* client;
    size_t length;
  };

  Testbed& tb_;
  UsbSpec usb_;
  Bytes descriptor_;
  HidModel* model_;
  std::string devnode_;
  UMockdevIoctlBase* handler_ = nullptr;
  IoctlGate gate_{EIO};
  std::mutex mutex_;
  bool marker_ = false;  // one wake-up byte waits on the node
  bool disconnected_ = false;
  std::map<uint64_t, HeldWrite> held_;
  uint64_t next_held_ = 0;
  // Our own hold on the node's terminal (non-blocking), so its number is not handed to a later node
  // of the same test bed after an unplug (umockdev refuses a terminal it has seen before); reads
  // take the wake-up byte through it.
  int pty_hold_ = -1;
};

}  // namespace sim
