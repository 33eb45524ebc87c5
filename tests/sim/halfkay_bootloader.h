#pragma once
// The HalfKay bootloader (16C0:0478): the application flash below 0x7E00 is written in 128-byte
// blocks, one output report each (block address u16 little-endian, then the 128 bytes), sent as a
// HID SET_REPORT control transfer (output report, id 0). A host reaches it through its hidraw node
// (the host adds report id 0, which the kernel takes off) or through its usbfs node (libusb).
//
// The first block after the device appears erases the whole application area first: the device
// holds that block's transfer through the erase (2 s) and then programs the block. Programming a
// block keeps it busy a few milliseconds; a report that comes meanwhile is held until it is free. A
// held transfer ends for the host only when the device has taken the report, on the model's clock
// (a hidraw write returns then, as the kernel's SET_REPORT waits for the device). Block address
// 0xFFFF starts the application: the device drops off the bus. Addresses from 0x7E00 up are the
// bootloader's own and are refused.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "sim/hidraw_node.h"
#include "sim/testbed.h"
#include "sim/usbfs_node.h"

namespace sim {

inline constexpr size_t kHalfkayFlashSize = 0x8000;
inline constexpr size_t kHalfkayLoaderStart = 0x7E00;

struct HalfkayKnobs {
  std::vector<int> refuse_reports;      // output reports (counted from 1) the device does not take
  bool refuse_restart = false;        // no restart report is taken
  std::optional<int> unplug_at_report;  // the cable is pulled as the n-th report (from 1) arrives
  bool hid_node_later = false;          // the USB device comes alone; HalfkayRig::add_hid_node adds its node
  bool node_refused = false;            // the HID node refuses the user until HalfkayRig::grant_access
  bool usbfs = false;                   // the USB device has its usbfs node too, for libusb hosts
};

// One output report as the model saw it, with the model's clock.
struct HalfkayReportSeen {
  uint16_t address;
  Bytes data;
  base::SteadyTime at;       // when it reached the device
  base::SteadyTime done_at;  // when the host's transfer ended: later than `at` when the device held it
  bool taken;
};

class HalfkayBootloader : public HidModel, public UsbModel {
 public:
  explicit HalfkayBootloader(base::Clock& clock, HalfkayKnobs knobs = {});
  ~HalfkayBootloader() override;

  // On hidraw.
  void opened() override;
  std::optional<int> refuse_output(std::span<const uint8_t> report) override;
  void output_report(std::span<const uint8_t> report) override;
  bool hold_output(TransferDone done) override;
  std::optional<Bytes> input_report() override { return std::nullopt; }
  bool has_input_report() const override { return false; }

  // On usbfs: SET_REPORT carries the report; every other request stalls.
  std::optional<Bytes> control(const SetupPacket& setup, std::span<const uint8_t> data) override;
  bool hold_control(const SetupPacket& setup, TransferDone done) override;

  static const Bytes& report_descriptor();
  // The device and configuration descriptors: one HID interface with the report descriptor.
  static Bytes descriptors(const UsbSpec& usb);

  // Test side (any thread).
  Bytes flash() const;
  void set_flash(const Bytes& bytes);
  std::vector<HalfkayReportSeen> reports() const;
  int opens() const;
  bool restarted() const;
  bool wait_for_unplug(std::chrono::milliseconds real_timeout);
  // Ends the device: a held transfer fails, and the model calls no `done` after this returns.
  void stop();

 private:
  // A report the device has not taken yet, and the end of its host's transfer.
  struct Held {
    Bytes report;
    base::SteadyTime at;
    TransferDone done;
  };
  std::optional<int> refusal(std::span<const uint8_t> report);  // with mutex_ held
  void arrive(std::span<const uint8_t> report);                 // with mutex_ held
  void take(const Bytes& report, base::SteadyTime at);          // with mutex_ held
  void work();  // the device's own thread: takes held reports when it is free

  base::Clock& clock_;
  HalfkayKnobs knobs_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;       // unplug_ or stopped_
  std::condition_variable work_cv_;  // a held report got its `done`, or stopped_
  Bytes flash_;
  bool erased_ = false;
  base::SteadyTime free_at_{};  // busy erasing or programming until then
  std::optional<Held> held_;
  int count_ = 0;
  int opens_ = 0;
  bool restarted_ = false;
  bool unplug_ = false;
  bool stopped_ = false;
  std::vector<HalfkayReportSeen> log_;
  std::thread worker_;
};

// A HalfKay bootloader plugged in at `usb`'s location; it drops off the bus when it restarts.
class HalfkayRig {
 public:
  HalfkayRig(Testbed& tb, UsbSpec usb, base::Clock& clock, HalfkayKnobs knobs = {});
  ~HalfkayRig();
  HalfkayBootloader& model() { return model_; }
  const UsbSpec& usb() const { return usb_; }
  bool unplugged() const;
  // Waits (real time, bounded) until the device is off the bus; false when the time ran out.
  bool wait_until_unplugged(std::chrono::milliseconds real_timeout) const;
  // Keeps the device on the bus after its restart, until release_cable or the rig goes away: for a
  // host in another process, whose udev listener closes as it exits, and umockdev ends the process
  // when a listener goes away while it sends a removal. Called before the host starts.
  void hold_cable();
  void release_cable();
  // The HID node of a rig made with `hid_node_later`, as the kernel adds it after the USB device.
  void add_hid_node();
  // The HID node's path (/dev/hidrawN); empty before it is there.
  std::string hid_node() const;
  // What udev does once it has applied its rules to a node made with `node_refused`: the user may
  // open it. Any thread.
  void grant_access();

 private:
  Testbed& tb_;
  UsbSpec usb_;
  HalfkayBootloader model_;
  std::unique_ptr<UsbfsNode> usbfs_;
  std::string usb_path_;
  std::unique_ptr<HidrawNode> node_;
  bool node_refused_ = false;
  mutable std::mutex mutex_;
  mutable std::condition_variable off_bus_;
  bool unplugged_ = false;
  bool held_ = false;
  bool stopping_ = false;
  std::thread watcher_;
};

UsbSpec halfkay_usb(uint8_t devnum = 30, std::vector<uint8_t> ports = {2});

}  // namespace sim
