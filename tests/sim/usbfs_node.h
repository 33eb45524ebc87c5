#pragma once
// A USB device with its usbfs node (/dev/bus/usb/BBB/DDD) on the test bed, as libusb sees it: the
// descriptors come from sysfs, every transfer goes through the node's URB ioctls, and a device model
// answers them. Claiming (unless the model refuses it), releasing, alternate settings, resets and
// clearing halts all succeed; no
// kernel driver is ever bound (so detaching one and disconnect-and-claim succeed as well).
//
// URBs: a control transfer or a bulk OUT transfer is handed to the model when it is submitted and is
// ready to reap at once (unless the model keeps the control transfer silent, or holds it while it is
// busy); a bulk IN transfer waits until the model has data for it. A time-out discards a waiting
// transfer, which is then reaped as cancelled.
//
// The node also serves hosts that read usbfs the older way (libusb 0.1): the node file holds the
// descriptors, as the kernel's read() of it gives them, and synchronous control transfers
// (USBDEVFS_CONTROL) go to the model as well. A silent device fails such a transfer with ETIMEDOUT
// at once: the kernel's own timer is not modelled.
#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/ioctl_gate.h"
#include "sim/testbed.h"

typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace sim {

using Bytes = std::vector<uint8_t>;

// The 8-byte setup packet of a control transfer (USB 2.0, 9.3).
struct SetupPacket {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
  bool device_to_host() const { return bmRequestType & 0x80; }
};

// What a device does behind a usbfs node. Called on the test bed's worker thread: never block.
class UsbModel {
 public:
  virtual ~UsbModel() = default;
  // A control transfer. Device-to-host: the data to return (cut to wLength). Host-to-device: `data`
  // holds what the host sent; return empty bytes to accept. None: the endpoint stalls.
  virtual std::optional<Bytes> control(const SetupPacket& setup, std::span<const uint8_t> data) = 0;
  // True to leave this control transfer unanswered (a device gone silent): it stays pending until
  // the host cancels it. Asked before `control`, which then never sees the transfer.
  virtual bool silent(const SetupPacket& /*setup*/) { return false; }
  // An errno this control transfer ends with instead of an answer (EPROTO: a fault on the bus).
  // Asked after `silent`, before `control`, which then never sees the transfer.
  virtual std::optional<int> control_errno(const SetupPacket& /*setup*/) { return std::nullopt; }
  // Asked after `control` took a host-to-device transfer: true when the device is still busy with it
  // (it NAKs the status stage), so the host's transfer ends only when the model calls `done` (from
  // another thread, never from inside this call).
  virtual bool hold_control(const SetupPacket& /*setup*/, TransferDone /*done*/) { return false; }
  // True to leave this bulk OUT transfer pending until the host cancels it (a device that stopped
  // taking data). Asked before `bulk_out`, which then never sees the data.
  virtual bool bulk_out_silent(uint8_t /*endpoint*/) { return false; }
  // An errno to refuse the claim of an interface with (the system would not hand it over).
  virtual std::optional<int> claim_errno() { return std::nullopt; }
  // The host cancelled a transfer on this endpoint that was still waiting.
  virtual void discarded(uint8_t /*endpoint*/) {}
  // Bytes the host sent on a bulk OUT endpoint; false stalls the endpoint.
  virtual bool bulk_out(uint8_t /*endpoint*/, std::span<const uint8_t> /*data*/) { return false; }
  // Data for a bulk IN endpoint, at most `max_length` bytes; none while the model has nothing to send
  // (the transfer waits).
  virtual std::optional<Bytes> bulk_in(uint8_t /*endpoint*/, size_t /*max_length*/) { return std::nullopt; }
};

// Descriptors a model declares; usb_descriptors() writes them as the kernel's "descriptors" file.
struct UsbEndpoint {
  uint8_t address = 0;     // bit 7: IN
  uint8_t attributes = 2;  // bulk
  uint16_t max_packet = 64;
};
struct UsbInterface {
  uint8_t number = 0;
  uint8_t alternate = 0;
  uint8_t interface_class = 0xFF;
  uint8_t interface_subclass = 0;
  uint8_t interface_protocol = 0;
  std::vector<UsbEndpoint> endpoints;
  Bytes extra;  // class descriptors after the interface descriptor (a DFU functional descriptor)
  uint8_t name_index = 0;  // iInterface: the string naming the interface (a DFU memory layout)
};
// The device descriptor (strings 1 manufacturer, 2 product, 3 serial when there is one) and one
// configuration with `interfaces`.
Bytes usb_descriptors(const UsbSpec& usb, const std::vector<UsbInterface>& interfaces);
// A string descriptor (UTF-16LE of the ASCII text), and string 0 with English (US) as the only language.
Bytes usb_string_descriptor(std::string_view text);
Bytes usb_language_ids();

class UsbfsNode {
 public:
  // Plugs the device in: its sysfs entry with `descriptors` and its node, `model` answering on it.
  UsbfsNode(Testbed& tb, UsbSpec usb, Bytes descriptors, UsbModel& model);
  ~UsbfsNode();
  UsbfsNode(const UsbfsNode&) = delete;
  UsbfsNode& operator=(const UsbfsNode&) = delete;

  const UsbSpec& usb() const { return usb_; }
  const std::string& usb_path() const { return usb_path_; }
  const std::string& devnode() const { return devnode_; }

  // Pulls the cable: transfers in flight (held ones too) end with ESHUTDOWN, every later request
  // fails (no device), then the device leaves sysfs.
  void unplug();

  // umockdev callback (on the test bed's worker thread, through gate_ while the node lives).
  bool handle_ioctl(UMockdevIoctlClient* client);

 private:
  struct Urb {
    UMockdevIoctlData* data;  // the client's struct usbdevfs_urb, with its buffer resolved
    bool done;
    bool silent = false;  // a control transfer the model does not answer
    bool held = false;    // a control transfer the model holds until it calls its `done`
    uint64_t id = 0;
  };
  // A synchronous control transfer the model holds: the client waits in its ioctl.
  struct HeldControl {
    UMockdevIoctlClient* client;
    int length;
  };
  // The model's answer to a control transfer (with mutex_ held): `buffer` holds the host's data and
  // receives the device's; `id` names the transfer should the model hold it.
  struct Answer {
    int status = 0;  // 0 or a negative errno
    size_t length = 0;
    bool silent = false;
    bool held = false;
  };
  Answer answer(const SetupPacket& setup, uint8_t* buffer, size_t room, uint64_t id);
  void control(UMockdevIoctlClient* client);
  void finish_held(uint64_t id, std::optional<int> error);
  void submit(UMockdevIoctlClient* client);
  void reap(UMockdevIoctlClient* client);
  void discard(UMockdevIoctlClient* client);
  bool finish_bulk_in(Urb& urb);

  Testbed& tb_;
  UsbSpec usb_;
  UsbModel& model_;
  std::string usb_path_;
  std::string devnode_;
  UMockdevIoctlBase* handler_ = nullptr;
  IoctlGate gate_{ENODEV};
  std::mutex mutex_;
  std::deque<Urb> urbs_;  // submitted, not yet reaped, in order of submission
  std::map<uint64_t, HeldControl> held_;
  uint64_t next_id_ = 1;
  bool unplugged_ = false;
};

}  // namespace sim
