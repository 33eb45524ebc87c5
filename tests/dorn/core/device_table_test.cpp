/*
 * Tests the table that maps a USB vendor and product pair to a device class, a product name, a
 * model name and a bootloader name, and the listing built from it over attached devices. Tests how
 * USB port paths are written out and parsed back from sysfs names. Reads the installed udev rules
 * file and checks that it grants exactly the devices the table holds, in the two rule forms the
 * parser knows. Tests the user text and debug form of each TransportError alternative.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "dorn/core/device_table.h"
#include "dorn/core/listing.h"
#include "dorn/core/transport_error.h"
#include "dorn/core/usb.h"

namespace dorn::core {
namespace {

// classify_device gives nullopt for pairs outside the table, while product_name looks at the
// product id alone. That is why 1234:1977 still reads "Pellion" and unknown ids read "Unknown".
// model_name has no entry for 255, and bootloader_name falls back to "Unknown" for kind 9.
TEST(DeviceTable, EveryPairToModelKindAndName) {
  struct Case {
    uint16_t vid, pid;
    std::optional<DeviceClass> cls;
    std::string_view name;
  };
  const Case cases[] = {
      {0x0483, 0xDF11, DeviceClass{255, 0}, "STM32 DFU"},
      {0x16C0, 0x0478, DeviceClass{0, 4}, "Unknown"},
      {0x2E8B, 0x0791, DeviceClass{3, 1}, "Pellion (STM32)"},
      {0x2E8B, 0x1791, DeviceClass{3, 2}, "Pellion (GD32)"},
      {0x2E8B, 0x0792, DeviceClass{4, 3}, "Wireless Pellion"},
      {0x2E8B, 0x2000, DeviceClass{0, 1}, "Skelmir QV Aurel"},
      {0x2E8B, 0x2001, DeviceClass{0, 1}, "Skelmir QV Nimb"},
      {0x2E8B, 0x2002, DeviceClass{0, 1}, "Skelmir QV Original"},
      {0x2E8B, 0x2003, DeviceClass{2, 1}, "Quarrender MK1"},
      {0x2E8B, 0x1307, DeviceClass{0, 255}, "Skelmir QV"},
      {0x2E8B, 0x2010, DeviceClass{0, 255}, "Skelmir QV Aurel"},
      {0x2E8B, 0x2020, DeviceClass{0, 255}, "Skelmir QV Nimb"},
      {0x2E8B, 0x2030, DeviceClass{0, 255}, "Skelmir QV Original"},
      {0x2E8B, 0x4974, DeviceClass{0, 255}, "Skelmir QV Original"},
      {0x2E8B, 0x4975, DeviceClass{0, 255}, "Skelmir QV Nimb"},
      {0x2E8B, 0x4976, DeviceClass{0, 255}, "Skelmir QV Aurel"},
      {0x2E8B, 0x6060, DeviceClass{1, 255}, "Fennic QV"},
      {0x2E8B, 0xC6CE, DeviceClass{1, 255}, "Fennic QV Standard"},
      {0x2E8B, 0xC6CF, DeviceClass{1, 255}, "Fennic QV Aurel"},
      {0x2E8B, 0x1969, DeviceClass{2, 255}, "Quarrender MK1"},
      {0x2E8B, 0x1972, DeviceClass{2, 255}, "Quarrender MK1"},
      {0x2E8B, 0x1977, DeviceClass{3, 255}, "Pellion"},
      {0x2E8B, 0x1978, DeviceClass{4, 255}, "Wireless Pellion"},
      // Not in the table.
      {0x0483, 0xDF12, std::nullopt, "Unknown"},
      {0x16C0, 0x0479, std::nullopt, "Unknown"},
      {0x2E8B, 0x1970, std::nullopt, "Unknown"},
      {0x2E8B, 0x2004, std::nullopt, "Unknown"},
      {0x1234, 0x1977, std::nullopt, "Pellion"},  // the name goes by product id alone
  };
  for (const auto& c : cases) {
    // Traces each case as lowercase four-digit hex, for example "2e8b:1977".
    SCOPED_TRACE(fmt::format("{:04x}:{:04x}", c.vid, c.pid));
    EXPECT_EQ(classify_device(c.vid, c.pid), c.cls);
    EXPECT_EQ(product_name(c.pid), c.name);
  }
  EXPECT_EQ(model_name(4), "Wireless Pellion");
  EXPECT_EQ(model_name(255), std::nullopt);
  const std::pair<uint8_t, std::string_view> kinds[] = {
      {0, "Stm32Dfu"}, {1, "EmberlokStm32"}, {2, "EmberlokGd32"}, {3, "EmberlokV2"}, {4, "Halfkay"}, {9, "Unknown"}};
  for (const auto& [kind, name] : kinds) EXPECT_EQ(bootloader_name(kind), name);
}

TEST(DeviceTable, ListingEntries) {
  // Only vid, pid and serial are set; every other UsbDevice field keeps its default.
  auto dev = [](uint16_t vid, uint16_t pid, std::optional<std::string> serial) {
    UsbDevice d;
    d.vid = vid;
    d.pid = pid;
    d.serial = std::move(serial);
    return d;
  };
  const std::vector<UsbDevice> attached{
      dev(0x0483, 0xDF11, "dfu-serial"), dev(0x0483, 0x5740, std::nullopt), dev(0x16C0, 0x0478, std::nullopt),
      dev(0x2E8B, 0x2001, "x"),          dev(0x2E8B, 0x2020, std::nullopt), dev(0x2E8B, 0x1977, "pel/1"),
  };
  // supported_devices drops 0483:5740, which is outside the table, and keeps the order of the
  // rest. In the expected list the serial survives only for 2E8B:1977; the other serials come back
  // empty.
  const std::vector<UsbDeviceInfo> expected{
      {std::nullopt, 0x0483, 0xDF11, 255, 0}, {std::nullopt, 0x16C0, 0x0478, 0, 4},
      {std::nullopt, 0x2E8B, 0x2001, 0, 1},   {std::nullopt, 0x2E8B, 0x2020, 0, 255},
      {"pel/1", 0x2E8B, 0x1977, 3, 255},
  };
  EXPECT_EQ(supported_devices(attached), expected);
  // An empty input gives an empty listing.
  EXPECT_TRUE(supported_devices({}).empty());
}

// usb_location writes the bus, a dash, then the ports joined by dots; with no ports the dash is
// left trailing. parse_usb_sysname rejects a name with no dash, an interface suffix, no port, a
// non-digit, or 300, which does not fit the uint8_t ports.
TEST(DeviceTable, LocationAndSysname) {
  EXPECT_EQ(usb_location("1", std::vector<uint8_t>{2, 10, 3}), "1-2.10.3");
  EXPECT_EQ(usb_location("3", std::vector<uint8_t>{1, 4}), "3-1.4");
  EXPECT_EQ(usb_location("3", {}), "3-");
  // These are out-parameters reused by every call; after a rejected name they are not checked.
  std::string bus;
  std::vector<uint8_t> ports;
  EXPECT_TRUE(parse_usb_sysname("1-2.10.3", bus, ports));
  EXPECT_EQ(bus, "1");
  EXPECT_EQ(ports, (std::vector<uint8_t>{2, 10, 3}));
  for (std::string_view bad : {"usb1", "1-2:1.0", "1-", "1-x", "1-300"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_usb_sysname(bad, bus, ports));
  }
}

// The udev rules give the user at the seat every device of the table: the hidraw nodes of each
// keyboard running its firmware and of the HID bootloader (HalfKay), the USB device of each
// bootloader; and nothing the table does not know. Every rule tags uaccess and sets no mode.
TEST(DeviceTable, UdevRulesGrantEveryDeviceAndNoOther) {
  // UDEV_RULES names the rules file the test reads.
  std::ifstream file(UDEV_RULES);
  ASSERT_TRUE(file) << UDEV_RULES;
  using Id = std::pair<uint16_t, uint16_t>;
  std::set<Id> hidraw, usb;
  // Matches each "*:VVVV:PPPP.*" pattern in a hidraw rule's KERNELS, in upper-case hex. One rule
  // may hold several, hence the iterator.
  const std::regex kernels(R"(\*:([0-9A-F]{4}):([0-9A-F]{4})\.\*)");
  // A USB rule names one lower-case vendor and a product list joined by '|'.
  const std::regex usb_ids(R"re(ATTR\{idVendor\}=="([0-9a-f]{4})", ATTR\{idProduct\}=="([0-9a-f|]+)")re");
  // std::stoul would throw on text that is not hex, but both regexes only capture hex digits.
  const auto hex = [](const std::string& text) { return static_cast<uint16_t>(std::stoul(text, nullptr, 16)); };
  std::string line;
  while (std::getline(file, line)) {
    // Blank lines and comments are skipped. Every other line must end with the uaccess tag and set
    // no MODE.
    if (line.empty() || line.starts_with('#')) continue;
    EXPECT_TRUE(line.ends_with(R"(, TAG+="uaccess")")) << line;
    EXPECT_EQ(line.find("MODE"), std::string::npos) << line;
    if (line.starts_with(R"(SUBSYSTEM=="hidraw", KERNELS==")")) {
      for (std::sregex_iterator it(line.begin(), line.end(), kernels), end; it != end; ++it) {
        hidraw.insert({hex((*it)[1]), hex((*it)[2])});
      }
    } else if (std::smatch m; line.starts_with(R"(SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", )") &&
                              std::regex_search(line, m, usb_ids)) {
      std::istringstream products(m[2]);
      // Splits the product list on '|' and pairs each product with the rule's vendor.
      for (std::string pid; std::getline(products, pid, '|');) usb.insert({hex(m[1]), hex(pid)});
    } else {
      // Any line in neither form fails the test, so a new rule shape cannot pass unchecked.
      ADD_FAILURE() << "a rule of neither form: " << line;
    }
  }
  std::set<Id> want_hidraw, want_usb;
  for (const auto& [vid, pid, cls, description, base] : supported_devices()) {
    // Each row's stored class must agree with classify_device, so both sets derive from one
    // consistent table.
    ASSERT_EQ(classify_device(vid, pid), cls);
    // Hidraw access goes to every non-bootloader and to HalfKay, which talks HID. USB device
    // access goes to every bootloader, so HalfKay belongs in both sets.
    if (!cls.is_bootloader() || cls.kind == static_cast<uint8_t>(BootloaderKind::Halfkay)) want_hidraw.insert({vid, pid});
    if (cls.is_bootloader()) want_usb.insert({vid, pid});
  }
  // Set equality fails on a missing grant and on an extra one alike.
  EXPECT_EQ(hidraw, want_hidraw);
  EXPECT_EQ(usb, want_usb);
}

// text is the user message; debug is the structured form. UnsupportedDevice prints its ids as
// four-digit lowercase hex in the text and as decimal in the debug form: 0x2E8B is 11915 and
// 0x0100 is 256. AccessDenied appends the errno only when the code is non-zero, giving "(M (errno
// 13))" versus "(M)".
TEST(TransportError, TextsAndDebugForms) {
  using E = TransportError;
  struct Case {
    std::string name;
    E error;
    std::string text;
    std::string debug;
  };
  const Case cases[] = {
      {"usb", E::Usb{UsbError::from_errno("failed to list", EACCES)}, "USB error: failed to list (errno 13)",
       "Usb(Error { kind: PermissionDenied, code: 13, message: \"failed to list\" })"},
      {"transfer unknown", E::Transfer{{UsbTransferError::Kind::Unknown, 71}}, "USB transfer error: unknown (errno 71)",
       "Transfer(Unknown(71))"},
      {"transfer stall", E::Transfer{{UsbTransferError::Kind::Stall, 0}}, "USB transfer error: endpoint stalled",
       "Transfer(Stall)"},
      {"hid", E::Hid{HidError{"open failed", std::nullopt}}, "HID error: open failed",
       "Hid(HidError { message: \"open failed\" })"},
      {"dfu", E::Dfu{"failed to clear error status"}, "DFU error: failed to clear error status",
       "Dfu(\"failed to clear error status\")"},
      {"invalid firmware", E::InvalidFirmware{"Intel HEX cannot be flashed via DFU"},
       "Invalid firmware: Intel HEX cannot be flashed via DFU", "InvalidFirmware(\"Intel HEX cannot be flashed via DFU\")"},
      {"incompatible", E::IncompatibleFirmware{"Pellion", "Fennic QV"},
       "Incompatible firmware: Pellion cannot be flashed on Fennic QV",
       "IncompatibleFirmware { firmware_desc: \"Pellion\", device_desc: \"Fennic QV\" }"},
      {"unsupported", E::UnsupportedDevice{0x2E8B, 0x0100}, "Unsupported device: VID=0x2e8b PID=0x0100",
       "UnsupportedDevice { vid: 11915, pid: 256 }"},
      {"unsupported small vid", E::UnsupportedDevice{1, 0xABCD}, "Unsupported device: VID=0x0001 PID=0xabcd",
       "UnsupportedDevice { vid: 1, pid: 43981 }"},
      {"access denied", E::AccessDenied{UsbError::from_errno("M", 13)},
       "No permission to open the Norvik bootloader (M (errno 13)). The Norvik udev rules "
       "(/usr/lib/udev/rules.d/50-norvik.rules, installed with the package) give access to the user at the seat "
       "(uaccess), so a remote session has none.",
       "AccessDenied(Error { kind: PermissionDenied, code: 13, message: \"M\" })"},
      {"access denied without errno", E::AccessDenied{UsbError{"M", 0, UsbError::Kind::Other}},
       "No permission to open the Norvik bootloader (M). The Norvik udev rules "
       "(/usr/lib/udev/rules.d/50-norvik.rules, installed with the package) give access to the user at the seat "
       "(uaccess), so a remote session has none.",
       "AccessDenied(Error { kind: Other, code: 0, message: \"M\" })"},
      {"timeout", E::Timeout{}, "Timeout waiting for bootloader", "Timeout"},
      {"no keyboard", E::NoKeyboardFound{}, "No Norvik keyboard found", "NoKeyboardFound"},
      {"network", E::Network{"connection refused"}, "Network error: connection refused", "Network(\"connection refused\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // Io's text puts the path before the IoError's text. source_text returns the inner error's text,
  // and it is nullopt for Timeout, which wraps none.
  const E io = E::Io{"/tmp/x.hex", base::IoError::from_errno(ENOENT)};
  EXPECT_EQ(io.text(), "IO error reading /tmp/x.hex: " + base::IoError::from_errno(ENOENT).text());
  EXPECT_EQ(io.source_text(), base::IoError::from_errno(ENOENT).text());
  EXPECT_EQ(E(E::Timeout{}).source_text(), std::nullopt);
  // Hid keeps its optional IoError, so the code 13 is still reachable through get<Hid>.
  EXPECT_EQ(E(E::Hid{HidError{"x", base::IoError::from_errno(13)}}).get<E::Hid>()->error.io->code, 13);
}

}  // namespace
}  // namespace dorn::core
