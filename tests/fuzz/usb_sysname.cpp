// The kernel's name of a USB device ("3-1.4": bus, then the ports from the root hub).
//
// Invariants: a name that reads has a bus id without '-' or ':' and at least one port; its
// location written back ("bus-port.port") is no longer than the name and reads to the same bus
// and ports.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "dorn/core/usb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  std::string bus;
  std::vector<uint8_t> ports;
  if (!dorn::core::parse_usb_sysname(name, bus, ports)) return 0;
  FUZZ_CHECK(!bus.empty() && bus.find('-') == std::string::npos && bus.find(':') == std::string::npos);
  FUZZ_CHECK(!ports.empty());
  const std::string location = dorn::core::usb_location(bus, ports);
  FUZZ_CHECK(location.size() <= name.size());
  std::string bus_again;
  std::vector<uint8_t> ports_again;
  FUZZ_CHECK(dorn::core::parse_usb_sysname(location, bus_again, ports_again));
  FUZZ_CHECK(bus_again == bus && ports_again == ports);
  return 0;
}
