/*
 * Helpers shared by every hidapi user: converting hidapi's wide texts to UTF-8, turning hidapi's
 * last error into a HidError, starting the library once, and matching hidraw nodes to a USB
 * location. choose_hid_path relies on hidraw_location, which follows a node through udev to its
 * USB device's bus and port chain.
 */
#include "dorn/core/hid_library.h"

#include <cstdint>
#include <mutex>
#include <vector>

#include <hidapi.h>
#include <libudev.h>

#include "dorn/core/usb.h"

namespace dorn::core {

// Each code unit is encoded on its own as one to four UTF-8 bytes; U+00E9 (0xE9) takes the
// two-byte branch and gives 0xC3 0xA9. A null pointer gives an empty string.
std::string narrow(const wchar_t* w) {
  std::string out;
  if (!w) return out;
  for (; *w; ++w) {
    auto c = static_cast<uint32_t>(*w);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

HidError hid_library_error(hid_device* dev, std::string_view fallback, int err) {
  std::string text = narrow(hid_error(dev));
  // A "Success" text carries no information about the failure, so the fallback replaces it, just
  // as it replaces an empty text.
  if (text.empty() || text == "Success") text = std::string(fallback);
  HidError e{std::move(text), std::nullopt};
  // The io source is attached only for a nonzero errno, so a zero err leaves it empty.
  if (err != 0) e.io = base::IoError::from_errno(err);
  return e;
}

bool start_hid_library() {
  static std::once_flag once;
  static bool ok = false;
  // The first call's result is kept: once hid_init has failed, every later call returns false
  // without trying again.
  std::call_once(once, [] { ok = hid_init() == 0; });
  return ok;
}

std::optional<std::string> hidraw_location(udev* u, const char* devnode) {
  std::string_view path(devnode);
  const auto slash = path.rfind('/');
  // Only the last path component names the hidraw device in sysfs, so "/dev/hidraw3" looks up
  // "hidraw3"; a path without a slash is used whole.
  const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  udev_device* dev = udev_device_new_from_subsystem_sysname(u, "hidraw", name.c_str());
  if (!dev) return std::nullopt;
  std::optional<std::string> out;
  // Walks up to the enclosing USB device; a missing parent, a missing sysname or an unparsable
  // sysname leaves the result empty.
  if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device")) {
    std::string bus_id;
    std::vector<uint8_t> ports;
    if (const char* sysname = udev_device_get_sysname(usb); sysname && parse_usb_sysname(sysname, bus_id, ports))
      out = usb_location(bus_id, ports);
  }
  udev_device_unref(dev);
  return out;
}

std::optional<std::string> choose_hid_path(const std::vector<std::string>& paths, const std::optional<std::string>& location) {
  // An empty list has nothing to open, whether or not a location is given.
  if (paths.empty()) return std::nullopt;
  // Which of several it is cannot be told without a place.
  if (!location) return paths.size() == 1 ? std::optional(paths.front()) : std::nullopt;
  // If udev_new fails, no path can match, and only the single-path fallback below can still pick
  // one.
  udev* u = udev_new();
  std::optional<std::string> chosen;
  for (const auto& p : paths) {
    // The first path whose location equals the wanted one wins; later paths are not examined.
    if (u && hidraw_location(u, p.c_str()) == *location) {
      chosen = p;
      break;
    }
  }
  if (u) udev_unref(u);
  if (!chosen && paths.size() == 1) chosen = paths.front();
  return chosen;
}

}  // namespace dorn::core
