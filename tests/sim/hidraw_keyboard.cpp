/*
 * Puts a keyboard's USB device and hidraw nodes into the test bed and answers the vendor node's
 * opens, reads and writes from the Keyboard model. The model's report callback marks the node
 * readable; refuse_writes sets, under its own mutex, an errno every output report gets.
 */
#include "sim/hidraw_keyboard.h"

namespace sim {

HidrawKeyboard::HidrawKeyboard(Testbed& tb, KeyboardSpec spec, UsbSpec usb, HidrawOptions options)
    : tb_(tb), keyboard_(std::move(spec)), usb_(std::move(usb)) {
  // A zero vid or pid, a missing serial and the product "device" are taken from the keyboard spec;
  // vid falls back to 0x2E8B.
  usb_.vid = usb_.vid ? usb_.vid : 0x2E8B;
  usb_.pid = usb_.pid ? usb_.pid : keyboard_.spec().pid;
  if (!usb_.serial) usb_.serial = keyboard_.spec().serial;
  if (usb_.product == "device") usb_.product = keyboard_.spec().name;

  usb_path_ = tb_.add_usb_device(usb_);
  int interface = 0;
  // With the boot interface first it is interface 0 and the vendor one 1; the boot node has no
  // model.
  if (options.boot_interface_first)
    boot_ = std::make_unique<HidrawNode>(tb_, usb_path_, usb_, interface++, boot_keyboard_report_descriptor(), nullptr);
  if (options.vendor_interface) {
    vendor_ = std::make_unique<HidrawNode>(tb_, usb_path_, usb_, interface, vendor_report_descriptor(),
                                           static_cast<HidModel*>(this));
    devnode_ = vendor_->devnode();
    keyboard_.set_on_report([node = vendor_.get()] { node->input_ready(); });
    // A host may have opened the node on its "add" and been greeted before the line above.
    if (keyboard_.has_report()) vendor_->input_ready();
  }
}

// Cleared first: vendor_ is destroyed before keyboard_, so the callback must not reach a dead
// node.
HidrawKeyboard::~HidrawKeyboard() { keyboard_.set_on_report(nullptr); }

void HidrawKeyboard::unplug() {
  if (vendor_) vendor_->disconnect();
  tb_.unplug(usb_path_);
}

void HidrawKeyboard::refuse_writes(std::optional<int> err) {
  std::lock_guard lock(refuse_mutex_);
  refuse_ = err;
}

std::optional<int> HidrawKeyboard::refuse_output(std::span<const uint8_t>) {
  std::lock_guard lock(refuse_mutex_);
  return refuse_;
}

}  // namespace sim
