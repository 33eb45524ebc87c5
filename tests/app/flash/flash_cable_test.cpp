// What a device-layer failure of the cable flash tells the user. Which image may go on which
// bootloader is the device table's to say (tests/dorn/core/image_check_test.cpp).
#include <gtest/gtest.h>

#include "app/flash/flash_cable.h"
#include "flash_fixture.h"

namespace corvane {
namespace {

using dorn::core::TransportError;
using dorn::core::UsbError;
using dorn::core::UsbTransferError;

// Each transport error alternative maps to a flash error kind. A disconnect, from the device or
// from a transfer, becomes Disconnected, and a denied permission, inside Usb or as AccessDenied,
// becomes AccessDenied. Invalid or incompatible firmware becomes WrongFirmware, and a busy device,
// a stall or a DFU error becomes Other.
TEST(FlashCompatibility, FailureKinds) {
  using UK = UsbError::Kind;
  using TK = UsbTransferError::Kind;
  struct Row {
    const char* name;
    TransportError error;
    FlashErrorKind kind;
  };
  const Row rows[] = {
      {"usb gone", TransportError::Usb{UsbError{"gone", 19, UK::Disconnected}}, FlashErrorKind::Disconnected},
      {"usb denied", TransportError::Usb{UsbError{"denied", 13, UK::PermissionDenied}}, FlashErrorKind::AccessDenied},
      {"usb other", TransportError::Usb{UsbError{"busy", 16, UK::Busy}}, FlashErrorKind::Other},
      {"transfer gone", TransportError::Transfer{UsbTransferError{TK::Disconnected}}, FlashErrorKind::Disconnected},
      {"transfer stall", TransportError::Transfer{UsbTransferError{TK::Stall}}, FlashErrorKind::Other},
      {"invalid", TransportError::InvalidFirmware{"x"}, FlashErrorKind::WrongFirmware},
      {"incompatible", TransportError::IncompatibleFirmware{"a", "b"}, FlashErrorKind::WrongFirmware},
      {"access denied", TransportError::AccessDenied{UsbError{"denied", 13, UK::PermissionDenied}},
       FlashErrorKind::AccessDenied},
      {"dfu", TransportError::Dfu{"the device stayed busy at 0x08000000"}, FlashErrorKind::Other},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto failure = flash_failure(r.error);
    EXPECT_EQ(failure.kind, r.kind);
    // The user's message is the transport error's own text, unchanged.
    EXPECT_EQ(failure.message, r.error.text());
  }
}

}  // namespace
}  // namespace corvane
