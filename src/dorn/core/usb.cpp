/*
 * Reads USB devices from libudev's sysfs view and turns them into UsbDevice records, both for a
 * one-off listing and for hot-plug events. describe_usb_device is the shared step: it needs the
 * usb_device devtype, hex vendor and product ids, and a bus and address byte, and it takes the
 * port chain from the sysname. UsbEventSource owns a udev context, a netlink monitor filtered to
 * USB devices, and an epoll set that watches the monitor and a shared UsbStopSignal eventfd. next
 * blocks in wait_ready until one of these is ready and returns none once the stop descriptor
 * fires.
 */
#include "dorn/core/usb.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <libudev.h>

#include "base/log.h"

namespace dorn::core {
namespace {

constexpr std::string_view kLog = "dorn_core::usb";

// Parses a whole udev or sysfs value in the given base. A null pointer, an empty value, trailing
// garbage or a value beyond T's range all yield none. For example, "046d\n" in base 16 as uint16_t
// gives 0x046d, while "1x" gives none.
template <class T>
std::optional<T> parse_number(const char* s, int base) {
  if (!s) return std::nullopt;
  std::string_view v(s);
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
  T out{};
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out, base);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
  return out;
}

// Reads a decimal byte from the udev property first (e.g. BUSNUM). If the property is absent,
// unparsable or above 255, it falls back to the sysfs attribute; a null attribute skips the
// fallback.
std::optional<uint8_t> byte_property(udev_device* dev, const char* property, const char* attribute) {
  if (auto v = parse_number<unsigned>(udev_device_get_property_value(dev, property), 10); v && *v <= 255)
    return static_cast<uint8_t>(*v);
  if (attribute) {
    if (auto v = parse_number<unsigned>(udev_device_get_sysattr_value(dev, attribute), 10); v && *v <= 255)
      return static_cast<uint8_t>(*v);
  }
  return std::nullopt;
}

}  // namespace

std::string usb_location(std::string_view bus_id, std::span<const uint8_t> ports) {
  std::string out(bus_id);
  out += '-';
  for (size_t i = 0; i < ports.size(); ++i) {
    if (i) out += '.';
    out += std::to_string(ports[i]);
  }
  return out;
}

// Accepts only device names: a non-empty bus id before the first dash, then dot-separated decimal
// ports, each at most 255. A name containing a colon, or with no dash or a leading one, returns
// false. On false, bus_id may already be written and ports may hold the ports read so far.
bool parse_usb_sysname(std::string_view name, std::string& bus_id, std::vector<uint8_t>& ports) {
  ports.clear();
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || name.find(':') != std::string_view::npos) return false;
  bus_id = std::string(name.substr(0, dash));
  std::string_view rest = name.substr(dash + 1);
  // Example: "1-2.10.3" leaves rest "2.10.3" and gives the parts "2", "10", "3". An empty middle
  // part, as in "1-2..3", fails from_chars and returns false; a single trailing dot, as in "1-2.",
  // ends the loop with ports {2}.
  while (!rest.empty()) {
    const auto dot = rest.find('.');
    const auto part = rest.substr(0, dot);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), port);
    if (ec != std::errc() || end != part.data() + part.size() || port > 255) return false;
    ports.push_back(static_cast<uint8_t>(port));
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  // An empty chain, as in "1-", returns false.
  return !ports.empty();
}

std::optional<UsbDevice> describe_usb_device(udev_device* dev) {
  const char* devtype = udev_device_get_devtype(dev);
  // Interfaces and other devtypes share the usb subsystem; only whole devices are described.
  if (!devtype || std::strcmp(devtype, "usb_device") != 0) return std::nullopt;
  UsbDevice d;
  auto vid = parse_number<uint16_t>(udev_device_get_sysattr_value(dev, "idVendor"), 16);
  auto pid = parse_number<uint16_t>(udev_device_get_sysattr_value(dev, "idProduct"), 16);
  auto bus = byte_property(dev, "BUSNUM", "busnum");
  auto address = byte_property(dev, "DEVNUM", "devnum");
  if (!vid || !pid || !bus || !address) return std::nullopt;
  d.vid = *vid;
  d.pid = *pid;
  d.bus = *bus;
  d.address = *address;
  // The serial is optional and loses only its trailing newlines. A device without one keeps serial
  // empty and is still described.
  if (const char* serial = udev_device_get_sysattr_value(dev, "serial")) {
    std::string s(serial);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    d.serial = std::move(s);
  }
  const char* sysname = udev_device_get_sysname(dev);
  // A failed parse overwrites any partial result: bus_id becomes the decimal bus number and ports
  // empty, so usb_location then gives e.g. "1-".
  if (!sysname || !parse_usb_sysname(sysname, d.bus_id, d.ports)) {
    d.bus_id = std::to_string(d.bus);  // a root hub ("usb1") has no port chain
    d.ports.clear();
  }
  d.syspath = udev_device_get_syspath(dev);
  return d;
}

// Each call creates and releases its own udev context. The DEVTYPE match already leaves interfaces
// out, and describe_usb_device checks this again.
std::expected<std::vector<UsbDevice>, UsbError> list_usb_devices() {
  udev* u = udev_new();
  if (!u) return std::unexpected(UsbError::from_errno("failed to start udev", errno));
  udev_enumerate* en = udev_enumerate_new(u);
  if (!en) {
    udev_unref(u);
    return std::unexpected(UsbError::from_errno("failed to list USB devices", errno));
  }
  udev_enumerate_add_match_subsystem(en, "usb");
  udev_enumerate_add_match_property(en, "DEVTYPE", "usb_device");
  std::vector<UsbDevice> out;
  std::optional<UsbError> failure;
  // udev_enumerate_scan_devices returns a negative errno, hence -rc. The failure is held rather
  // than returned, so the enumerator and the context are still released.
  if (int rc = udev_enumerate_scan_devices(en); rc < 0) {
    failure = UsbError::from_errno("failed to list USB devices", -rc);
  } else {
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en)) {
      const char* path = udev_list_entry_get_name(entry);
      udev_device* dev = udev_device_new_from_syspath(u, path);
      // A device that vanished between the scan and this lookup is skipped without a warning.
      if (!dev) continue;
      if (auto d = describe_usb_device(dev)) out.push_back(std::move(*d));
      else base::warn(kLog, "cannot describe USB device {}", path);
      udev_device_unref(dev);
    }
  }
  udev_enumerate_unref(en);
  udev_unref(u);
  if (failure) return std::unexpected(*failure);
  return out;
}

// A non-blocking eventfd that starts at zero; stop adds one, which keeps it readable. next never
// reads it, so after one stop every later wait also returns the stop descriptor.
UsbStopSignal::UsbStopSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
UsbStopSignal::~UsbStopSignal() {
  if (fd_ >= 0) ::close(fd_);
}
// A failed write is ignored, and so is a stop on a signal whose eventfd could not be created; open
// refuses such a signal.
void UsbStopSignal::stop() {
  uint64_t one = 1;
  if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
}

// Each early return destroys s, whose destructor unrefs whatever was already created. Receiving is
// enabled here, before the source is handed out.
std::expected<UsbEventSource, UsbError> UsbEventSource::open() {
  UsbEventSource s;
  s.udev_ = udev_new();
  if (!s.udev_) return std::unexpected(UsbError::from_errno("failed to open udev netlink socket", errno));
  s.monitor_ = udev_monitor_new_from_netlink(s.udev_, "udev");
  if (!s.monitor_) return std::unexpected(UsbError::from_errno("failed to open udev netlink socket", errno));
  udev_monitor_filter_add_match_subsystem_devtype(s.monitor_, "usb", "usb_device");
  if (int rc = udev_monitor_enable_receiving(s.monitor_); rc < 0)
    return std::unexpected(UsbError::from_errno("failed to bind udev netlink socket", -rc));
  s.stop_ = std::make_shared<UsbStopSignal>();
  s.epoll_ = epoll_create1(EPOLL_CLOEXEC);
  // errno reports whichever of eventfd and epoll_create1 failed.
  if (s.epoll_ < 0 || s.stop_->fd() < 0)
    return std::unexpected(UsbError::from_errno("failed to watch the udev netlink socket", errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Both descriptors are registered with data.fd set to the descriptor itself; this is how
  // wait_ready tells them apart.
  ev.data.fd = udev_monitor_get_fd(s.monitor_);
  if (epoll_ctl(s.epoll_, EPOLL_CTL_ADD, ev.data.fd, &ev) < 0)
    return std::unexpected(UsbError::from_errno("failed to watch the udev netlink socket", errno));
  ev.data.fd = s.stop_->fd();
  if (epoll_ctl(s.epoll_, EPOLL_CTL_ADD, ev.data.fd, &ev) < 0)
    return std::unexpected(UsbError::from_errno("failed to watch the udev netlink socket", errno));
  return s;
}

// Leaves the source empty (null pointers, epoll -1, no stop signal), which the destructor accepts.
UsbEventSource::UsbEventSource(UsbEventSource&& o) noexcept
    : udev_(std::exchange(o.udev_, nullptr)),
      monitor_(std::exchange(o.monitor_, nullptr)),
      epoll_(std::exchange(o.epoll_, -1)),
      stop_(std::move(o.stop_)),
      wait_(std::move(o.wait_)) {}

// Swapping hands this object's old resources to o, whose destructor then releases them.
UsbEventSource& UsbEventSource::operator=(UsbEventSource&& o) noexcept {
  std::swap(udev_, o.udev_);
  std::swap(monitor_, o.monitor_);
  std::swap(epoll_, o.epoll_);
  std::swap(stop_, o.stop_);
  std::swap(wait_, o.wait_);
  return *this;
}

// The stop signal's eventfd closes only when its last shared owner drops it. Holders of
// stop_signal can therefore still call stop after this.
UsbEventSource::~UsbEventSource() {
  if (epoll_ >= 0) ::close(epoll_);
  if (monitor_) udev_monitor_unref(monitor_);
  if (udev_) udev_unref(udev_);
}

// Returns only when the monitor or the stop descriptor is ready. Zero results, interruptions and
// failures all go round the loop again.
int UsbEventSource::wait_ready() {
  const int monitor_fd = udev_monitor_get_fd(monitor_);
  for (;;) {
    int fd = -1;
    // Cleared so that a stale EINTR does not make a failing replacement wait look like an
    // interruption.
    errno = 0;
    int n;
    if (wait_) {
      n = wait_(epoll_, &fd, -1);
    } else {
      epoll_event ev{};
      n = epoll_wait(epoll_, &ev, 1, -1);
      fd = ev.data.fd;
    }
    if (n > 0) return fd;
    if (n == 0 || errno == EINTR) continue;  // a signal is no error
    base::warn(kLog, "waiting for USB events failed: {}", base::IoError::last().text());
    // The epoll watch failed: wait on the two descriptors themselves this once, so the monitor
    // neither ends nor turns without waiting.
    pollfd fds[2] = {{stop_->fd(), POLLIN, 0}, {monitor_fd, POLLIN, 0}};
    n = ::poll(fds, 2, -1);
    // When both are ready the stop descriptor wins, and any revents on it, an error flag included,
    // counts as a stop.
    if (n > 0 && fds[0].revents) return stop_->fd();
    // The monitor counts only with POLLIN. An error or hang-up alone on it, a zero return or an
    // interrupted poll all lead back to the epoll wait.
    if (n > 0 && (fds[1].revents & POLLIN)) return monitor_fd;
    if (n < 0 && errno != EINTR) {
      base::warn(kLog, "waiting for USB events failed: {}", base::IoError::last().text());
      // Nothing to wait on works: look again after a second, unless stopped meanwhile.
      pollfd stop{stop_->fd(), POLLIN, 0};
      if (::poll(&stop, 1, 1000) > 0) return stop_->fd();
    }
  }
}

// Only the actions "add" and "remove" make events. Other actions, and a missing action, are
// dropped silently, and the loop waits again.
std::optional<UsbEvent> UsbEventSource::next() {
  for (;;) {
    // Checked before every receive, so a stop ends next even while monitor events are queued.
    if (wait_ready() == stop_->fd()) return std::nullopt;
    udev_device* dev = udev_monitor_receive_device(monitor_);
    if (!dev) {
      base::warn(kLog, "failed to receive a USB device event");
      continue;
    }
    std::optional<UsbEvent> event;
    const char* action = udev_device_get_action(dev);
    const std::string_view act = action ? action : "";
    if (act == "add") {
      if (auto d = describe_usb_device(dev)) event = usb_event::Added{std::move(*d)};
      else base::warn(kLog, "cannot describe added USB device {}", udev_device_get_syspath(dev));
    } else if (act == "remove") {
      // A removal reports only bus and address, read the same way as in describe_usb_device;
      // without both, the event is dropped with a warning.
      auto bus = byte_property(dev, "BUSNUM", "busnum");
      auto address = byte_property(dev, "DEVNUM", "devnum");
      if (bus && address) event = usb_event::Removed{*bus, *address};
      else base::warn(kLog, "USB removal without bus and address: {}", udev_device_get_syspath(dev));
    }
    // Released before returning; the event holds its own copies of the values.
    udev_device_unref(dev);
    if (event) return event;
  }
}

}  // namespace dorn::core
