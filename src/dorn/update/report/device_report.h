#pragma once
// The device and diagnostic report of a wireless keyboard: a short device section (the keyboard, its
// halves, radio, battery and Bluetooth host slots), the diagnostic text of the four health records
// with the unusual findings, one line about the left half's freeze record, and the raw freeze and
// event records.
//
// Runs on the session's worker and reads over the session's HID link; nothing fails as a whole:
// every piece that cannot be read says so and the rest is still gathered. Every message the reads
// do not keep goes to the caller's sink.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "dorn/core/device_record.h"
#include "dorn/core/hid_worker.h"
#include "dorn/hid_proto/message.h"
#include "dorn/update/probe.h"
#include "dorn/update/report/report_text.h"
#include "dorn/update/report/read.h"

namespace dorn::update::report {

// What the board probe says, as the device lines use it. Bytes follow the keyboard's own coding;
// 2 (or any value not named) is unknown.
struct PointingFeature {
  uint8_t supported = 2;  // 0 no, 1 yes, 2 unknown
  uint8_t left = 2;       // seen on the left half: 0, 1, 2 unknown
  uint8_t right = 2;      // seen on the right half
  uint8_t attached = 2;
  bool operator==(const PointingFeature&) const = default;
};

struct HostSlotInfo {
  uint8_t index = 0;  // from 0
  std::optional<std::string> name;
  bool paired = false;
  bool connected = false;
  bool operator==(const HostSlotInfo&) const = default;
};

inline constexpr uint8_t kStateUnknown = 2;
inline constexpr uint8_t kRadioLinkUnknown = 0xFF;

struct BoardProbe {
  std::optional<std::string> bluetooth;
  uint8_t cable = kStateUnknown;           // 0 unplugged, 1 plugged, 2 unknown
  uint8_t radio_link = kRadioLinkUnknown;  // 0 linked, 1 not linked, 2 key mismatch
  uint8_t usb_power = 0;                   // 1 lowered, 2 at its lowest
  std::array<PointingFeature, 2> pointing{};  // trackball, trackpad
  std::vector<HostSlotInfo> host_slots;
  std::array<HalfFlags, 2> halves{};  // left, right
  // The halves' battery readings (left, right), when the keyboard sent them.
  std::optional<std::array<hid_proto::HalfCharge, 2>> battery;
  std::array<std::optional<ChargerReadings>, 2> chargers{};
  std::optional<uint16_t> charge_current_ma;
  std::optional<hid_proto::RadioInfo> radio;
  bool operator==(const BoardProbe&) const = default;
};

struct DeviceReport {
  std::string title;
  std::string written;
  std::vector<std::string> device_lines;  // without line ends
  // Whole lines ending with a line feed, or why the keyboard gave none.
  std::expected<std::string, std::string> diagnostics;
  std::optional<std::string> freeze_summary;
  std::expected<std::vector<uint8_t>, core::RecordReadError> freeze_record;  // record 0, whole
  std::expected<std::vector<uint8_t>, core::RecordReadError> event_record;   // record 1, whole
  bool operator==(const DeviceReport&) const = default;
};

// The probe's answer in the device lines' terms.
[[nodiscard]] BoardProbe board_probe(const ProbeReport& probe);

// Line 0 and, with a probe, the labelled lines below it (two spaces in).
[[nodiscard]] std::vector<std::string> device_lines(const ReportKeyboard& keyboard,
                                                    const std::optional<BoardProbe>& probe);

// The header, the four sections and the unusual findings.
[[nodiscard]] std::string diagnostic_text(std::string_view title, const ReportKeyboard& keyboard,
                                          const std::array<Stm32Read, 2>& stm32,
                                          const std::array<LeftRead, 2>& left);

// Blocks for several seconds: the probe's waits, 500 ms per page, fixed waits of 400 ms and 1 s, and
// 1 s per request of the two record reads.
[[nodiscard]] DeviceReport read_device_report(core::HidLink& hid, std::string title, std::string written,
                                              ReportKeyboard keyboard, const core::MessageSink& sink,
                                              base::Clock& clock);

}  // namespace dorn::update::report
