#pragma once
// What every user of hidapi shares: starting the library once, its error texts, and where a hidraw
// node's USB device sits.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorn/core/transport_error.h"

struct udev;
typedef struct hid_device_ hid_device;

namespace dorn::core {

// A hidapi wide-character text as UTF-8.
[[nodiscard]] std::string narrow(const wchar_t* w);
// The library's last error (of `dev`, or of the library when null), `fallback` when it has none,
// with the system error `err` when there is one.
[[nodiscard]] HidError hid_library_error(hid_device* dev, std::string_view fallback, int err);
// hid_init is not thread-safe; every opener goes through here. False when it failed.
[[nodiscard]] bool start_hid_library();
// The location ("1-2.3") of the USB device a hidraw node ("/dev/hidraw3") belongs to.
[[nodiscard]] std::optional<std::string> hidraw_location(udev* u, const char* devnode);
// Picks the interface to open among the vendor interfaces (hidraw paths) of one vendor and product
// id: with a `location` the one whose USB device sits there; otherwise (no location, or no interface
// sits there) the only one, and none when there are several.
[[nodiscard]] std::optional<std::string> choose_hid_path(const std::vector<std::string>& paths,
                                                         const std::optional<std::string>& location);

}  // namespace dorn::core
