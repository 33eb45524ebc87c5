#pragma once
// The freeze report: the device report of the connected keyboard laid out as one plain text, built
// as a job on the keyboard session.
//
//   {title} report
//   written: {written}
//
//   == devices
//   {one line per device line}
//
//   == diag
//   {the diagnostic text, or "not read: {error}"}
//
//   == left half blobs
//   freeze summary: {summary}        (when there is one)
//   freeze: {base64 of record 0}     (when it was read)
//   events: {base64 of record 1}     (when it was read)
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/clock.h"
#include "cvn/transport/session.h"
#include "dorn/update/report/device_report.h"
#include "dorn/update/report/report_text.h"
#include "dorn/update/report/read.h"
#include "dorn/update/report/health_records.h"

namespace cvn::transport {

// What the report says about itself and the keyboard, given by the caller.
struct FreezeReportInputs {
  std::string title;    // "corvane 2.1.1"
  std::string written;  // the interface's wording of the moment
  std::string name;     // the keyboard's display name
  std::optional<std::string> serial;
};

// The report's text; every line ends with a line feed. Records are in standard base64 with padding.
[[nodiscard]] std::string freeze_report_text(const dorn::update::report::DeviceReport& report);

// Reads the device report over the session's link (with the session's handshake) and puts its text
// on `reply`; a text always comes, whatever could not be read. Messages the reads do not keep go to
// the session's sink.
[[nodiscard]] SessionJob write_freeze_report(base::Sender<std::string> reply, FreezeReportInputs inputs,
                                             base::Clock& clock);

}  // namespace cvn::transport
