#include "sim/hidraw_node.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

std::string hex8(uint16_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// Copies `bytes` into the client's memory behind the ioctl argument.
bool reply_ioctl_data(UMockdevIoctlClient* client, const void* bytes, size_t len, size_t size) {
  GError* err = nullptr;
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, size, &err);
  if (!data) {
    if (err) g_error_free(err);
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return false;
  }
  Bytes buf(size, 0);
  std::memcpy(buf.data(), bytes, std::min(len, size));
  umockdev_ioctl_data_update(data, 0, buf.data(), static_cast<gint>(size));
  return true;
}

}  // namespace

const Bytes& vendor_report_descriptor() {
  // 32-byte input and output reports without report id.
  static const Bytes d{0x06, 0x60, 0xFF, 0x09, 0x61, 0xA1, 0x01, 0x09, 0x62, 0x15, 0x00, 0x26, 0xFF,
                       0x00, 0x95, 0x20, 0x75, 0x08, 0x81, 0x02, 0x09, 0x63, 0x15, 0x00, 0x26, 0xFF,
                       0x00, 0x95, 0x20, 0x75, 0x08, 0x91, 0x02, 0xC0};
  return d;
}

const Bytes& boot_keyboard_report_descriptor() {
  static const Bytes d{0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15,
                       0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0xC0};
  return d;
}

HidrawNode::HidrawNode(Testbed& tb, const std::string& usb_path, const UsbSpec& usb, int interface,
                       Bytes report_descriptor, HidModel* model)
    : tb_(tb), usb_(usb), descriptor_(std::move(report_descriptor)), model_(model) {
  const int minor = tb_.next_hidraw();
  const std::string n = std::to_string(minor);
  devnode_ = "/dev/hidraw" + n;

  const std::string sys = usb_.sysname();
  char ifname[64];
  std::snprintf(ifname, sizeof ifname, "%s:1.%d", sys.c_str(), interface);
  const std::string iface = tb_.add_child(usb_path, "usb", ifname, usb_path,
                                          {"bInterfaceNumber", "0" + std::to_string(interface), "bInterfaceClass", "03"},
                                          {"DEVTYPE", "usb_interface"});
  char hidname[64];
  std::snprintf(hidname, sizeof hidname, "0003:%04X:%04X.%04X", usb_.vid, usb_.pid, minor + 1);
  const std::string hid_id = "0003:" + hex8(usb_.vid) + ":" + hex8(usb_.pid);
  const std::string hid =
      tb_.add_child(usb_path, "hid", hidname, iface, {},
                    {"HID_ID", hid_id, "HID_NAME", usb_.manufacturer + " " + usb_.product, "HID_UNIQ",
                     usb_.serial.value_or(""), "HID_PHYS", "usb-" + sys + "/input" + std::to_string(interface)});
  umockdev_testbed_set_attribute_binary(tb_.raw(), hid.c_str(), "report_descriptor", descriptor_.data(),
                                        static_cast<gint>(descriptor_.size()));

  // Handlers are attached before the node exists: a listener may open it on its "add".
  if (model_) {
    handler_ = umockdev_ioctl_base_new();
    gate_.route(handler_, "handle-ioctl", [this](UMockdevIoctlClient* c) { return handle_ioctl(c); });
    gate_.route(handler_, "handle-read", [this](UMockdevIoctlClient* c) { return handle_read(c); });
    gate_.route(handler_, "handle-write", [this](UMockdevIoctlClient* c) { return handle_write(c); });
    gate_.on_connected(handler_, [this] { client_connected(); });
    GError* err = nullptr;
    if (!umockdev_testbed_attach_ioctl(tb_.raw(), devnode_.c_str(), handler_, &err)) {
      std::string msg = err ? err->message : "unknown";
      if (err) g_error_free(err);
      g_object_unref(handler_);
      throw std::runtime_error("cannot attach the hidraw node: " + msg);
    }
  }
  tb_.add_child_record(usb_path, "P: " + hid.substr(4) + "/hidraw" + n + "\nN: hidraw" + n + "\nE: DEVNAME=" + devnode_ +
                                     "\nE: SUBSYSTEM=hidraw\nE: MAJOR=247\nE: MINOR=" + n + "\nA: dev=247:" + n +
                                     "\nL: device=..\n");
  if (model_) {
    gchar* root = umockdev_testbed_get_root_dir(tb_.raw());
    char target[256] = {};
    const std::string link = std::string(root) + devnode_;
    g_free(root);
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0) pty_hold_ = ::open(target, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  }
}

HidrawNode::~HidrawNode() {
  gate_.close();
  for (auto& [id, w] : held_) {
    umockdev_ioctl_client_complete(w.client, -1, EIO);
    g_object_unref(w.client);
  }
  if (handler_) {
    GError* err = nullptr;
    umockdev_testbed_detach_ioctl(tb_.raw(), devnode_.c_str(), &err);
    if (err) g_error_free(err);
    g_object_unref(handler_);
  }
  if (pty_hold_ >= 0) tb_.keep_terminal(pty_hold_);
}

void HidrawNode::client_connected() { model_->opened(); }

void HidrawNode::set_mode(unsigned mode) {
  gchar* root = umockdev_testbed_get_root_dir(tb_.raw());
  const std::string file = std::string(root) + devnode_;  // the node's terminal, through its link
  g_free(root);
  if (::chmod(file.c_str(), static_cast<mode_t>(mode)) != 0)
    throw std::runtime_error("cannot change the mode of " + file + ": " + std::strerror(errno));
}

void HidrawNode::leave_marker() {
  if (marker_ || disconnected_) return;
  const int fd = umockdev_testbed_get_dev_fd(tb_.raw(), devnode_.c_str());
  const char mark = 'r';
  if (fd >= 0 && ::write(fd, &mark, 1) == 1) marker_ = true;
}

void HidrawNode::input_ready() {
  std::lock_guard lock(mutex_);
  leave_marker();
}

void HidrawNode::disconnect() {
  std::lock_guard lock(mutex_);
  if (disconnected_) return;
  disconnected_ = true;
  for (auto& [id, w] : held_) {
    umockdev_ioctl_client_complete(w.client, -1, EIO);
    g_object_unref(w.client);
  }
  held_.clear();
  // Never close the terminal's master (the test bed owns it): point it at /dev/null instead, which
  // fails the host's reads and writes as a vanished device does.
  const int fd = umockdev_testbed_get_dev_fd(tb_.raw(), devnode_.c_str());
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd >= 0 && null >= 0) ::dup2(null, fd);
  if (null >= 0) ::close(null);
}

bool HidrawNode::handle_ioctl(UMockdevIoctlClient* client) {
  const unsigned long req = umockdev_ioctl_client_get_request(client);
  if (_IOC_TYPE(req) != 'H') {
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return true;
  }
  const int desc_size = static_cast<int>(descriptor_.size());
  const std::string name = usb_.manufacturer + " " + usb_.product;
  switch (_IOC_NR(req)) {
    case 0x01:  // HIDIOCGRDESCSIZE
      if (reply_ioctl_data(client, &desc_size, sizeof desc_size, sizeof(int))) umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    case 0x02: {  // HIDIOCGRDESC
      hidraw_report_descriptor d{};
      d.size = static_cast<__u32>(desc_size);
      std::memcpy(d.value, descriptor_.data(), std::min(descriptor_.size(), sizeof d.value));
      if (reply_ioctl_data(client, &d, sizeof d, sizeof d)) umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    }
    case 0x03: {  // HIDIOCGRAWINFO
      hidraw_devinfo info{BUS_USB, static_cast<__s16>(usb_.vid), static_cast<__s16>(usb_.pid)};
      if (reply_ioctl_data(client, &info, sizeof info, sizeof info)) umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    }
    case 0x04: case 0x05: case 0x08: {  // HIDIOCGRAWNAME, HIDIOCGRAWPHYS, HIDIOCGRAWUNIQ
      const std::string text = _IOC_NR(req) == 0x04   ? name
                               : _IOC_NR(req) == 0x05 ? "usb-" + usb_.sysname()
                                                      : usb_.serial.value_or("");
      const size_t len = _IOC_SIZE(req);
      if (len == 0) {
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
      }
      if (reply_ioctl_data(client, text.c_str(), std::min(len, text.size() + 1), len))
        umockdev_ioctl_client_complete(client, static_cast<glong>(std::min(len, text.size() + 1)), 0);
      return true;
    }
    default:
      umockdev_ioctl_client_complete(client, -1, ENOTTY);
      return true;
  }
}

bool HidrawNode::handle_read(UMockdevIoctlClient* client) {
  std::lock_guard lock(mutex_);
  if (disconnected_) {
    umockdev_ioctl_client_complete(client, -1, EIO);
    return true;
  }
  if (marker_) {
    // The wake-up byte is taken off through our own hold on the terminal, which saves the reader a
    // round trip through umockdev; only when it has not yet reached the terminal does the reader's
    // own read take it.
    char mark = 0;
    if (pty_hold_ < 0 || ::read(pty_hold_, &mark, 1) != 1) {
      int err = 0;
      GError* gerr = nullptr;
      umockdev_ioctl_client_execute(client, &err, &gerr);
      if (gerr) g_error_free(gerr);
    }
    marker_ = false;
  }
  auto report = model_->input_report();
  if (!report) {
    umockdev_ioctl_client_complete(client, -1, EAGAIN);
    return true;
  }
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  const size_t n = std::min(report->size(), static_cast<size_t>(arg->data_len));
  if (n) umockdev_ioctl_data_update(arg, 0, report->data(), static_cast<gint>(n));
  // More reports waiting: leave a new wake-up byte.
  if (model_->has_input_report()) leave_marker();
  umockdev_ioctl_client_complete(client, static_cast<glong>(n), 0);
  return true;
}

bool HidrawNode::handle_write(UMockdevIoctlClient* client) {
  {
    std::lock_guard lock(mutex_);
    if (disconnected_) {
      umockdev_ioctl_client_complete(client, -1, EIO);
      return true;
    }
  }
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  const size_t len = static_cast<size_t>(arg->data_len);
  // The kernel takes the report id off before the device sees the report.
  if (len > 1) {
    const std::span<const uint8_t> report(arg->data + 1, len - 1);
    if (auto err = model_->refuse_output(report)) {
      umockdev_ioctl_client_complete(client, -1, *err);
      return true;
    }
    model_->output_report(report);
    // Registered before the model hears of it: its `done` may come from another thread at once.
    // From here on the write ends once, by whoever takes it out of held_: the model's `done`, a
    // disconnect (the report may have been the one that sends the device off the bus, and the rig
    // pulls the cable on its own thread), or the lines below when the device took it at once.
    uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      id = next_held_++;
      g_object_ref(client);
      held_.emplace(id, HeldWrite{client, len});
    }
    if (model_->hold_output([this, id](std::optional<int> error) { finish_write(id, error); })) return true;
    std::lock_guard lock(mutex_);
    const auto it = held_.find(id);
    if (it == held_.end()) return true;  // a disconnect ended it meanwhile
    held_.erase(it);
    umockdev_ioctl_client_complete(client, static_cast<glong>(len), 0);
    g_object_unref(client);
    return true;
  }
  umockdev_ioctl_client_complete(client, static_cast<glong>(len), 0);
  return true;
}

void HidrawNode::finish_write(uint64_t id, std::optional<int> error) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(id);
  if (it == held_.end()) return;  // the device went away meanwhile, which ended the write
  if (error)
    umockdev_ioctl_client_complete(it->second.client, -1, *error);
  else
    umockdev_ioctl_client_complete(it->second.client, static_cast<glong>(it->second.length), 0);
  g_object_unref(it->second.client);
  held_.erase(it);
}

}  // namespace sim
