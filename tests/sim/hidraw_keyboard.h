#pragma once
// A keyboard plugged into the test bed: its USB device with a hidraw node per HID interface, and the
// keyboard model answering on the vendor interface's node.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sim/hidraw_node.h"
#include "sim/keyboard.h"
#include "sim/testbed.h"

namespace sim {

struct HidrawOptions {
  // A boot-keyboard interface without the vendor usage page comes first, as on real boards.
  bool boot_interface_first = false;
  // Without the vendor interface at all.
  bool vendor_interface = true;
};

class HidrawKeyboard : private HidModel {
 public:
  HidrawKeyboard(Testbed& tb, KeyboardSpec spec, UsbSpec usb, HidrawOptions options = {});
  ~HidrawKeyboard() override;
  HidrawKeyboard(const HidrawKeyboard&) = delete;
  HidrawKeyboard& operator=(const HidrawKeyboard&) = delete;

  Keyboard& keyboard() { return keyboard_; }
  const UsbSpec& usb() const { return usb_; }
  const std::string& usb_path() const { return usb_path_; }
  // The vendor interface's node.
  const std::string& devnode() const { return devnode_; }

  // Pulls the cable: an open node fails its reads and writes, then the devices leave sysfs.
  void unplug();
  // The vendor interface fails every output report with `err` (an errno) while set; none: it takes
  // them again.
  void refuse_writes(std::optional<int> err);

 private:
  void opened() override { keyboard_.on_open(); }
  void output_report(std::span<const uint8_t> report) override { keyboard_.on_host_message(report); }
  std::optional<int> refuse_output(std::span<const uint8_t>) override;
  std::optional<Bytes> input_report() override { return keyboard_.next_report(); }
  bool has_input_report() const override { return keyboard_.has_report(); }

  Testbed& tb_;
  Keyboard keyboard_;
  UsbSpec usb_;
  std::string usb_path_;
  std::string devnode_;
  std::unique_ptr<HidrawNode> boot_;
  std::unique_ptr<HidrawNode> vendor_;
  std::mutex refuse_mutex_;
  std::optional<int> refuse_;
};

}  // namespace sim
