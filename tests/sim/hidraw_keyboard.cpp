#include "sim/hidraw_keyboard.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <umockdev.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

// Vendor page 0xFF60, usage 0x61: 32-byte input and output reports without report id.
const Bytes kVendorDescriptor{0x06, 0x60, 0xFF, 0x09, 0x61, 0xA1, 0x01, 0x09, 0x62, 0x15, 0x00, 0x26, 0xFF,
                              0x00, 0x95, 0x20, 0x75, 0x08, 0x81, 0x02, 0x09, 0x63, 0x15, 0x00, 0x26, 0xFF,
                              0x00, 0x95, 0x20, 0x75, 0x08, 0x91, 0x02, 0xC0};
// Generic desktop keyboard.
const Bytes kBootDescriptor{0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15,
                            0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0xC0};

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer self) {
  return static_cast<HidrawKeyboard*>(self)->handle_ioctl(c);
}
gboolean on_read(UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer self) {
  return static_cast<HidrawKeyboard*>(self)->handle_read(c);
}
gboolean on_write(UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer self) {
  return static_cast<HidrawKeyboard*>(self)->handle_write(c);
}
void on_connected(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer self) {
  static_cast<HidrawKeyboard*>(self)->client_connected();
}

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

HidrawKeyboard::HidrawKeyboard(Testbed& tb, KeyboardSpec spec, UsbSpec usb, HidrawOptions options)
    : tb_(tb), keyboard_(std::move(spec)), usb_(std::move(usb)) {
  usb_.vid = usb_.vid ? usb_.vid : 0x2E8B;
  usb_.pid = usb_.pid ? usb_.pid : keyboard_.spec().pid;
  if (!usb_.serial) usb_.serial = keyboard_.spec().serial;
  if (usb_.product == "device") usb_.product = keyboard_.spec().name;

  const int vendor_minor = options.boot_interface_first ? tb_.next_hidraw() + 1 : tb_.next_hidraw();
  if (options.boot_interface_first) (void)tb_.next_hidraw();
  devnode_ = "/dev/hidraw" + std::to_string(vendor_minor);

  // Handlers are attached before the node exists: a listener may open it on its "add".
  handler_ = umockdev_ioctl_base_new();
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(on_ioctl), this);
  g_signal_connect(handler_, "handle-read", G_CALLBACK(on_read), this);
  g_signal_connect(handler_, "handle-write", G_CALLBACK(on_write), this);
  g_signal_connect(handler_, "client-connected", G_CALLBACK(on_connected), this);
  keyboard_.set_on_report([this] { wake_reader(); });

  usb_path_ = tb_.add_usb_device(usb_);
  const std::string hid_id = "0003:" + hex8(usb_.vid) + ":" + hex8(usb_.pid);
  auto add_interface = [&](int number, const Bytes& descriptor, int minor, bool attach) {
    const std::string sys = usb_.sysname();
    char ifname[64];
    std::snprintf(ifname, sizeof ifname, "%s:1.%d", sys.c_str(), number);
    const std::string iface = tb_.add_child(usb_path_, "usb", ifname, usb_path_,
                                            {"bInterfaceNumber", "0" + std::to_string(number), "bInterfaceClass", "03"},
                                            {"DEVTYPE", "usb_interface"});
    char hidname[64];
    std::snprintf(hidname, sizeof hidname, "0003:%04X:%04X.%04X", usb_.vid, usb_.pid, minor + 1);
    const std::string hid = tb_.add_child(usb_path_, "hid", hidname, iface, {},
                                          {"HID_ID", hid_id, "HID_NAME", usb_.manufacturer + " " + usb_.product,
                                           "HID_UNIQ", *usb_.serial, "HID_PHYS", "usb-" + sys + "/input" + std::to_string(number)});
    umockdev_testbed_set_attribute_binary(tb_.raw(), hid.c_str(), "report_descriptor",
                                          const_cast<guint8*>(descriptor.data()), static_cast<gint>(descriptor.size()));
    const std::string node = "/dev/hidraw" + std::to_string(minor);
    if (attach) {
      GError* err = nullptr;
      if (!umockdev_testbed_attach_ioctl(tb_.raw(), node.c_str(), handler_, &err)) {
        std::string msg = err ? err->message : "unknown";
        if (err) g_error_free(err);
        throw std::runtime_error("cannot attach the keyboard model: " + msg);
      }
    }
    const std::string n = std::to_string(minor);
    tb_.add_child_record(usb_path_, "P: " + hid.substr(4) + "/hidraw" + n + "\nN: hidraw" + n +
                                        "\nE: DEVNAME=/dev/hidraw" + n + "\nE: SUBSYSTEM=hidraw\nE: MAJOR=247\nE: MINOR=" + n +
                                        "\nA: dev=247:" + n + "\nL: device=..\n");
  };
  if (options.boot_interface_first) add_interface(0, kBootDescriptor, vendor_minor - 1, false);
  if (options.vendor_interface) {
    add_interface(options.boot_interface_first ? 1 : 0, kVendorDescriptor, vendor_minor, true);
    gchar* root = umockdev_testbed_get_root_dir(tb_.raw());
    char target[256] = {};
    const std::string link = std::string(root) + devnode_;
    g_free(root);
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0) pty_hold_ = ::open(target, O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
}

HidrawKeyboard::~HidrawKeyboard() {
  keyboard_.set_on_report(nullptr);
  GError* err = nullptr;
  umockdev_testbed_detach_ioctl(tb_.raw(), devnode_.c_str(), &err);
  if (err) g_error_free(err);
  g_object_unref(handler_);
  if (pty_hold_ >= 0) ::close(pty_hold_);
}

void HidrawKeyboard::client_connected() { keyboard_.on_open(); }

void HidrawKeyboard::wake_reader() {
  std::lock_guard lock(mutex_);
  if (marker_ || unplugged_) return;
  const int fd = umockdev_testbed_get_dev_fd(tb_.raw(), devnode_.c_str());
  if (fd < 0) return;
  const char mark = 'r';
  if (::write(fd, &mark, 1) == 1) marker_ = true;
}

void HidrawKeyboard::unplug() {
  {
    std::lock_guard lock(mutex_);
    if (unplugged_) return;
    unplugged_ = true;
    const int fd = umockdev_testbed_get_dev_fd(tb_.raw(), devnode_.c_str());
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd >= 0 && null >= 0) ::dup2(null, fd);
    if (null >= 0) ::close(null);
  }
  tb_.unplug(usb_path_);
}

bool HidrawKeyboard::handle_ioctl(UMockdevIoctlClient* client) {
  const unsigned long req = umockdev_ioctl_client_get_request(client);
  if (_IOC_TYPE(req) != 'H') {
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return true;
  }
  const int desc_size = static_cast<int>(kVendorDescriptor.size());
  const std::string name = usb_.manufacturer + " " + usb_.product;
  switch (_IOC_NR(req)) {
    case 0x01:  // HIDIOCGRDESCSIZE
      if (reply_ioctl_data(client, &desc_size, sizeof desc_size, sizeof(int))) umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    case 0x02: {  // HIDIOCGRDESC
      hidraw_report_descriptor d{};
      d.size = static_cast<__u32>(desc_size);
      std::memcpy(d.value, kVendorDescriptor.data(), kVendorDescriptor.size());
      if (reply_ioctl_data(client, &d, sizeof d, sizeof d)) umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    }
    case 0x03: {  // HIDIOCGRAWINFO
      hidraw_devinfo info{BUS_USB, static_cast<__s16>(usb_.vid), static_cast<__s16>(usb_.pid)};
      if (reply_ioctl_data(client, &info, sizeof info, sizeof info)) umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    }
    case 0x04: case 0x05: case 0x08: {  // HIDIOCGRAWNAME, HIDIOCGRAWPHYS, HIDIOCGRAWUNIQ
      const std::string text = _IOC_NR(req) == 0x04 ? name : _IOC_NR(req) == 0x05 ? "usb-" + usb_.sysname() : *usb_.serial;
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

bool HidrawKeyboard::handle_read(UMockdevIoctlClient* client) {
  std::lock_guard lock(mutex_);
  if (unplugged_) {
    umockdev_ioctl_client_complete(client, -1, EIO);
    return true;
  }
  if (marker_) {
    int err = 0;
    GError* gerr = nullptr;
    umockdev_ioctl_client_execute(client, &err, &gerr);  // takes the wake-up byte off the node
    if (gerr) g_error_free(gerr);
    marker_ = false;
  }
  auto report = keyboard_.next_report();
  if (!report) {
    umockdev_ioctl_client_complete(client, -1, EAGAIN);
    return true;
  }
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  const size_t n = std::min(report->size(), static_cast<size_t>(arg->data_len));
  if (n) umockdev_ioctl_data_update(arg, 0, report->data(), static_cast<gint>(n));
  // More reports waiting: leave a new wake-up byte.
  if (keyboard_.has_report()) {
    const int fd = umockdev_testbed_get_dev_fd(tb_.raw(), devnode_.c_str());
    const char mark = 'r';
    if (fd >= 0 && ::write(fd, &mark, 1) == 1) marker_ = true;
  }
  umockdev_ioctl_client_complete(client, static_cast<glong>(n), 0);
  return true;
}

bool HidrawKeyboard::handle_write(UMockdevIoctlClient* client) {
  bool unplugged;
  {
    std::lock_guard lock(mutex_);
    unplugged = unplugged_;
  }
  if (unplugged) {
    umockdev_ioctl_client_complete(client, -1, EIO);
    return true;
  }
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  const size_t len = static_cast<size_t>(arg->data_len);
  // The kernel takes the report id off before the device sees the report.
  if (len > 1) keyboard_.on_host_message(std::span<const uint8_t>(arg->data + 1, len - 1));
  umockdev_ioctl_client_complete(client, static_cast<glong>(len), 0);
  return true;
}

}  // namespace sim
