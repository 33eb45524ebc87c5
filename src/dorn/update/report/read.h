#pragma once
// Reading the keyboard's health records over the session's HID link, page by page (message 17 with
// [record, page, refresh]; the answer's layout is in health_records.h). Runs on the session's worker; each
// page waits 500 ms for its answer.
//
// The reads are the link's only reader meanwhile: every message that is not the page answer they
// keep goes to the caller's sink, as the session would have received it. Firmware and protocol
// version announcements seen on the way also update the keyboard facts the report prints.
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "dorn/core/device_record.h"
#include "dorn/core/hid_worker.h"
#include "dorn/update/report/health_records.h"

namespace dorn::update::report {

// The keyboard a report is built for.
struct ReportKeyboard {
  std::string name;
  std::optional<std::string> serial;
  std::optional<std::string> layout_id;
  std::string revision_id;
  std::optional<uint8_t> protocol_version;
  bool operator==(const ReportKeyboard&) const = default;
};

// Asks for one page; none when the link ends or nothing answers in time. An answer of format 0
// (firmware without diagnostics) is taken whatever record and page it names.
[[nodiscard]] std::optional<DiagPage> read_diag_page(core::HidLink& hid, ReportKeyboard& keyboard, uint8_t record,
                                                     uint8_t page, bool refresh, const core::MessageSink& sink,
                                                     base::Clock& clock);

// Record 0 (this boot) or 1 (previous boot) of the keyboard MCU.
[[nodiscard]] Stm32Read read_stm32_record(core::HidLink& hid, ReportKeyboard& keyboard, uint8_t record,
                                          const core::MessageSink& sink, base::Clock& clock);
// Record 2 or 3 of the left half. `refreshed_at`: when the caller asked the keyboard for fresh data;
// pages older than that (with 100 ms to spare) mark the record stale.
[[nodiscard]] LeftRead read_left_record(core::HidLink& hid, ReportKeyboard& keyboard, uint8_t record,
                                        base::SteadyTime refreshed_at, const core::MessageSink& sink,
                                        base::Clock& clock);

}  // namespace dorn::update::report
