/*
 * Checks the user-facing text and the debug string of the wired update's errors, pipe errors,
 * bridge events and records, and how these errors map onto link errors. Each test walks a table of
 * cases and compares whole strings exactly, so any change of wording in these types must be made
 * here too. The event helper builds bridge events from a raw code byte. That lets the tables reach
 * both known codes and codes past the known range with the same call.
 */
#include "dorn/wired/wired_error.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using dorn::wired::Event;
using dorn::wired::EventCode;
using dorn::wired::PipeError;
using dorn::wired::WiredError;
using dorn::wired::FrameError;

// Goes through EventCode::from_byte so a case can name a code by its wire byte; as the tables
// below show, 7 becomes MailboxGone while 12 becomes Unknown(12).
Event event(uint8_t code, uint16_t detail) { return Event{EventCode::from_byte(code), detail}; }

// Each case pairs an error with its expected text and debug form; texts print a request as 0x plus
// two hex digits, while debug forms print it in decimal, so 0x83 appears as 131 and 0x05 as 5.
TEST(WiredTexts, EveryWiredError) {
  struct Case {
    WiredError error;
    const char* text;
    const char* debug;
  };
  // The two WriteStalled cases pin the rounding: 30900ms reads as 30 seconds in the text but 30.9s
  // in the debug form, so the text drops the fraction rather than rounding up.
  const Case cases[] = {
      {WiredError::Nlip{FrameError::FrameTooLong{65534}}, "a frame of 65534 bytes will not fit the 16-bit length field",
       "Nlip(FrameTooLong(65534))"},
      {WiredError::Pipe{PipeError::PayloadTooLong{1025}}, "a payload of 1025 bytes is past the 1024-byte limit",
       "Pipe(PayloadTooLong(1025))"},
      {WiredError::NoBootloader{}, "no Norvik bootloader is plugged in", "NoBootloader"},
      {WiredError::cancelled(), "the update was cancelled", "Usb(\"the update was cancelled\")"},
      {WiredError::AccessDenied{"Access denied (insufficient permissions) (errno 13)"},
       "no permission to open the Norvik bootloader: Access denied (insufficient permissions) (errno 13)",
       "AccessDenied(\"Access denied (insufficient permissions) (errno 13)\")"},
      {WiredError::Request{0x83, "device disconnected"}, "vendor request 0x83 failed: device disconnected",
       "Request { request: 131, reason: \"device disconnected\" }"},
      {WiredError::Stalled{0x80}, "the bootloader refused vendor request 0x80: it stalled", "Stalled { request: 128 }"},
      {WiredError::Stalled{0x05}, "the bootloader refused vendor request 0x05: it stalled", "Stalled { request: 5 }"},
      {WiredError::Faulted{0x83, "hardware fault or protocol violation"},
       "vendor request 0x83 failed: hardware fault or protocol violation",
       "Faulted { request: 131, reason: \"hardware fault or protocol violation\" }"},
      {WiredError::ShortStatus{15}, "a status response needs 16 bytes, got 15", "ShortStatus { got: 15 }"},
      {WiredError::StatusVersion{3}, "unsupported bootloader status version 3 (expected 2)", "StatusVersion { got: 3 }"},
      {WiredError::ShortConfirm{35}, "a confirm result needs 36 bytes, got 35", "ShortConfirm { got: 35 }"},
      {WiredError::ShortVersion{0}, "a version response needs 16 bytes, got 0", "ShortVersion { got: 0 }"},
      {WiredError::VersionLayout{2}, "unsupported bootloader version layout 2 (expected 1)", "VersionLayout { got: 2 }"},
      {WiredError::ShortHash{31}, "a confirm names an image by 32 bytes of hash and this one has 31",
       "ShortHash { got: 31 }"},
      {WiredError::FrameTooLong{1027, 1024}, "an encoded frame of 1027 bytes is past the board's 1024-byte message limit",
       "FrameTooLong { len: 1027, budget: 1024 }"},
      {WiredError::Event{event(7, 0)}, "the bridge reported the mailbox went away (0)",
       "Event(Event { code: MailboxGone, detail: 0 })"},
      {WiredError::Event{event(12, 300)}, "the bridge reported event 0x0c from a newer firmware (300)",
       "Event(Event { code: Unknown(12), detail: 300 })"},
      {WiredError::WriteStalled{30s}, "the bootloader stopped taking data for 30 seconds", "WriteStalled { after: 30s }"},
      {WiredError::WriteStalled{30900ms}, "the bootloader stopped taking data for 30 seconds",
       "WriteStalled { after: 30.9s }"},
  };
  for (const auto& c : cases) {
    // The table has no name column, so each failure is labelled with the case's expected text.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// Pipe errors print their offending byte as 0x plus two hex digits, so 9 reads 0x09 and 4 reads
// 0x04.
TEST(WiredTexts, PipeErrorsAndEvents) {
  EXPECT_EQ(PipeError(PipeError::UnknownType{9}).text(), "0x09 is not a message type this host knows");
  EXPECT_EQ(PipeError(PipeError::UnknownTarget{4}).text(), "0x04 is not a target");
  EXPECT_EQ(PipeError(PipeError::ShortEvent{2}).text(), "an event needs three bytes of payload, got 2");

  // Codes 1 to 8 have fixed texts; 0, 9 and 255 fall outside them and get the newer-firmware
  // wording with the byte in hex, which covers both ends of the known range.
  const std::pair<uint8_t, const char*> codes[] = {
      {0, "event 0x00 from a newer firmware"},
      {1, "the target did not acknowledge on I2C"},
      {2, "the I2C transfer timed out"},
      {3, "the I2C bus was recovered"},
      {4, "the UART overran"},
      {5, "the receive buffer overflowed"},
      {6, "the mailbox came up"},
      {7, "the mailbox went away"},
      {8, "no target is selected"},
      {9, "event 0x09 from a newer firmware"},
      {255, "event 0xff from a newer firmware"},
  };
  for (const auto& [code, text] : codes) EXPECT_EQ(EventCode::from_byte(code).text(), text);
  // An event's text is its code's text followed by the detail in parentheses, for unknown codes
  // such as 12 and known ones such as 6 alike.
  EXPECT_EQ(event(12, 5).text(), "event 0x0c from a newer firmware (5)");
  EXPECT_EQ(event(6, 0).text(), "the mailbox came up (0)");
}

// Mailbox gone, no target selected and a write stall map to Closed; every other case here maps to
// Io carrying the error's own text, so these Io strings must follow the texts tested above.
TEST(WiredTexts, LinkErrorMapping) {
  struct Case {
    WiredError error;
    const char* link;
  };
  const Case cases[] = {
      {WiredError::Event{event(7, 0)}, "Closed"},
      {WiredError::Event{event(8, 1)}, "Closed"},
      {WiredError::WriteStalled{30s}, "Closed"},
      {WiredError::Event{event(6, 0)}, "Io(\"the bridge reported the mailbox came up (0)\")"},
      {WiredError::cancelled(), "Io(\"the update was cancelled\")"},
      {WiredError::Stalled{0x80}, "Io(\"the bootloader refused vendor request 0x80: it stalled\")"},
      {WiredError::Nlip{FrameError::FrameTooLong{70000}},
       "Io(\"a frame of 70000 bytes will not fit the 16-bit length field\")"},
  };
  for (const auto& c : cases) {
    // The debug form labels the case, since the expected link strings repeat across cases.
    SCOPED_TRACE(c.error.debug());
    const auto link = dorn::wired::to_link_error(c.error);
    EXPECT_EQ(link.debug(), c.link);
    // Only a Closed result is also checked for its text.
    if (link.is<dorn::smp::LinkError::Closed>()) {
      EXPECT_EQ(link.text(), "the link is closed");
    }
  }
}

// Mismatched keeps its message verbatim in text() but escapes the embedded quotes in debug().
TEST(WiredTexts, RecordsOfTheWiredUpdate) {
  const dorn::wired::Mismatched m{"The halves are on different builds: left \"a\", right b."};
  EXPECT_EQ(m.text(), "The halves are on different builds: left \"a\", right b.");
  EXPECT_EQ(m.debug(), "Mismatched(\"The halves are on different builds: left \\\"a\\\", right b.\")");
  // Fields are level, charging, usb and source, in the order the debug output prints them; an
  // unrecognised source byte 9 appears as Other(9), and a default reading prints every field as
  // None.
  const dorn::wired::BatteryReading r{80, std::nullopt, true, dorn::hid_proto::LinkSource::from_byte(9)};
  EXPECT_EQ(r.debug(), "BatteryReading { level: Some(80), charging: None, usb: Some(true), source: Some(Other(9)) }");
  EXPECT_EQ(dorn::wired::BatteryReading{}.debug(), "BatteryReading { level: None, charging: None, usb: None, source: None }");
}

}  // namespace
