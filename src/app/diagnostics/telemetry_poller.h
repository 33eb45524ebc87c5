#pragma once
// The battery of Wireless Pellions plugged in by cable that the live connection does not hold: the
// thread "app-usb-telem" asks each of them for its telemetry over its vendor HID interface from
// time to time and stores what it reads in the device map (which logs the change and tells the
// interface). Failures only reach the debug log.
//
// A keyboard is first asked 1 s after it appears, then every 15 s while it answers; a keyboard that
// cannot be found or does not answer is asked again after 30, 60, 120, 240 and then every 300 s. A
// busy HID lock or a failed open keeps the pace. Nothing is asked while a flash holds the devices or
// while the live connection moves to the keyboard's other transport, and never the keyboard the live
// connection holds.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "app/connection/device_map.h"
#include "base/clock.h"
#include "base/worker.h"
#include "framework/app.h"

namespace corvane {

inline constexpr std::string_view kUsbTelemetryLog = "corvane_lib::usb_telemetry";

// Why one keyboard's telemetry could not be read.
struct DeviceOpenError {
  enum class Kind : uint8_t {
    Unsupported,  // the record is no longer a cable-connected Wireless Pellion keyboard
    Busy,         // another part of the program holds the HID lock
    NotFound,     // no vendor HID interface of the keyboard
    Open,         // the HID layer failed to start, open or write; `text` is its error text
    NoAnswer,     // no telemetry within the wait, or a read failed
  };
  Kind kind = Kind::NotFound;
  std::string text;
  bool operator==(const DeviceOpenError&) const = default;
  // The log's form: the variant's name, for Open followed by the text quoted: Open("Broken pipe").
  std::string debug() const;
};

// One scheduled keyboard.
struct PollSchedule {
  std::optional<DeviceOpenError> last_failure;  // of the previous poll; none after a success
  base::SteadyTime next_at;                     // polled again at or after this time
  uint32_t failures = 0;                        // counted failures in a row, saturating
  bool operator==(const PollSchedule&) const = default;
};

// Device id to its schedule; owned by the telemetry thread alone.
using TelemetrySchedule = std::map<DeviceId, PollSchedule>;

// A USB Wireless Pellion keyboard (no bootloader): the records whose battery is read.
bool wants_usb_telemetry(const DeviceInfo& device);

// The wait before the next poll after `failures` counted failures in a row: 15 s doubled per
// failure, at most 300 s.
std::chrono::seconds telemetry_backoff(uint32_t failures);

// One poll: tries the HID lock (Busy when held) and, holding it, reads the keyboard's battery,
// waiting on `clock` for the answer.
std::expected<Battery, DeviceOpenError> poll_usb_telemetry(const DeviceInfo& device, base::Clock& clock);

// One cycle after the thread's 1 s sleep: brings the schedule in line with the device map and polls
// every keyboard that is due, storing the batteries read.
void usb_telemetry_cycle(const framework::App& app, TelemetrySchedule& schedule, base::Clock& clock);

// The thread's body: a cycle every second on `clock` until a stop is requested.
void run_usb_telemetry(framework::App app, base::Clock& clock, base::StopToken stop);

// Setup step: starts the thread "app-usb-telem", which runs until the process ends (and is
// stopped before the process's statics go away); a thread that cannot start is only logged. Never
// fails setup.
void start_usb_telemetry(const framework::App& app);

}  // namespace corvane
