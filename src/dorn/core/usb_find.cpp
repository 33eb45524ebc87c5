/*
 * Uses libusb directly for two queries. find_usb_devices opens a private libusb context, scans its
 * device list for a vendor and product id, and closes everything again. interface_endpoints reads
 * the active configuration through an already open UsbHandle. Both turn libusb error codes into
 * UsbError through usb_error_from_libusb.
 */
#include "dorn/core/usb_find.h"

#include <libusb.h>

namespace dorn::core {

std::expected<std::vector<UsbAddress>, UsbError> find_usb_devices(uint16_t vid, uint16_t pid) {
  libusb_context* ctx = nullptr;
  if (const int rc = libusb_init(&ctx); rc != 0) return std::unexpected(usb_error_from_libusb(rc, "cannot start libusb"));
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(ctx, &list);
  if (n < 0) {
    libusb_exit(ctx);
    return std::unexpected(usb_error_from_libusb(static_cast<int>(n), "cannot list USB devices"));
  }
  std::vector<UsbAddress> found;
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor desc{};
    // A device whose descriptor cannot be read is skipped rather than failing the whole search.
    if (libusb_get_device_descriptor(list[i], &desc) != 0) continue;
    if (desc.idVendor == vid && desc.idProduct == pid)
      found.push_back({libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]), desc.bcdDevice});
  }
  // The 1 also unrefs each device; the bus, address and release were copied out before this.
  libusb_free_device_list(list, 1);
  libusb_exit(ctx);
  return found;
}

std::expected<std::optional<std::vector<UsbEndpointInfo>>, UsbError> interface_endpoints(const UsbHandle& handle,
                                                                                         uint8_t interface) {
  libusb_config_descriptor* config = nullptr;
  if (const int rc = libusb_get_active_config_descriptor(libusb_get_device(handle.raw()), &config); rc != 0)
    return std::unexpected(usb_error_from_libusb(rc, "cannot read the configuration descriptor"));
  std::optional<std::vector<UsbEndpointInfo>> endpoints;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& itf = config->interface[i];
    // Only the first alternate setting is compared, and the first interface with a matching number
    // ends the search. A match with no endpoints gives an empty list, which differs from none.
    if (itf.num_altsetting < 1 || itf.altsetting[0].bInterfaceNumber != interface) continue;
    const libusb_interface_descriptor& alt = itf.altsetting[0];
    endpoints.emplace();
    for (int e = 0; e < alt.bNumEndpoints; ++e)
      endpoints->push_back({alt.endpoint[e].bEndpointAddress, alt.endpoint[e].bmAttributes, alt.endpoint[e].wMaxPacketSize});
    break;
  }
  libusb_free_config_descriptor(config);
  return endpoints;
}

}  // namespace dorn::core
