#pragma once
// The HalfKay bootloader on hidraw (16C0:0478): the application flash below 0x7E00 is written in
// 128-byte blocks, one output report each (block address u16 little-endian, then the 128 bytes; the
// host adds report id 0, which the kernel takes off). The first block after the device appears
// erases the whole application area first, which keeps the device busy for 2 s; each further block
// keeps it busy for a few milliseconds; a busy device takes no report. Block address 0xFFFF starts
// the application: the device drops off the bus. Addresses from 0x7E00 up are the bootloader's own
// and are refused.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "sim/hidraw_node.h"
#include "sim/testbed.h"

namespace sim {

inline constexpr size_t kHalfkayFlashSize = 0x8000;
inline constexpr size_t kHalfkayLoaderStart = 0x7E00;

struct HalfkayKnobs {
  std::vector<int> refuse_reports;      // output reports (counted from 1) the device does not take
  bool refuse_restart = false;        // no restart report is taken
  std::optional<int> unplug_at_report;  // the cable is pulled as the n-th report (from 1) arrives
  bool hid_node_later = false;          // the USB device comes alone; HalfkayRig::add_hid_node adds its node
  bool node_refused = false;            // the HID node refuses the user until HalfkayRig::grant_access
};

// One output report as the model saw it, with the model's clock.
struct HalfkayReportSeen {
  uint16_t address;
  Bytes data;
  base::SteadyTime at;
  bool taken;
};

class HalfkayBootloader : public HidModel {
 public:
  explicit HalfkayBootloader(base::Clock& clock, HalfkayKnobs knobs = {});

  void opened() override;
  std::optional<int> refuse_output(std::span<const uint8_t> report) override;
  void output_report(std::span<const uint8_t> report) override;
  std::optional<Bytes> input_report() override { return std::nullopt; }
  bool has_input_report() const override { return false; }

  static const Bytes& report_descriptor();

  // Test side (any thread).
  Bytes flash() const;
  void set_flash(const Bytes& bytes);
  std::vector<HalfkayReportSeen> reports() const;
  int opens() const;
  bool restarted() const;
  bool wait_for_unplug(std::chrono::milliseconds real_timeout);
  void stop();

 private:
  base::Clock& clock_;
  HalfkayKnobs knobs_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  Bytes flash_;
  bool erased_ = false;
  base::SteadyTime busy_until_{};
  int count_ = 0;
  int opens_ = 0;
  bool restarted_ = false;
  bool unplug_ = false;
  bool stopped_ = false;
  std::vector<HalfkayReportSeen> log_;
};

// A HalfKay bootloader plugged in at `usb`'s location; it drops off the bus when it restarts.
class HalfkayRig {
 public:
  HalfkayRig(Testbed& tb, UsbSpec usb, base::Clock& clock, HalfkayKnobs knobs = {});
  ~HalfkayRig();
  HalfkayBootloader& model() { return model_; }
  const UsbSpec& usb() const { return usb_; }
  bool unplugged() const;
  // The HID node of a rig made with `hid_node_later`, as the kernel adds it after the USB device.
  void add_hid_node();
  // What udev does once it has applied its rules to a node made with `node_refused`: the user may
  // open it. Any thread.
  void grant_access();

 private:
  Testbed& tb_;
  UsbSpec usb_;
  HalfkayBootloader model_;
  std::string usb_path_;
  std::unique_ptr<HidrawNode> node_;
  bool node_refused_ = false;
  mutable std::mutex mutex_;
  bool unplugged_ = false;
  std::thread watcher_;
};

UsbSpec halfkay_usb(uint8_t devnum = 30, std::vector<uint8_t> ports = {2});

}  // namespace sim
