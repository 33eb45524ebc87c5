/*
 * Builds the freeze report as a session job. The job fills in the keyboard's details from the
 * caller's inputs and the session's handshake and reads the device report over the link.
 * freeze_report_text then lays the report out, section by section, as one text for the reply.
 */
#include "cvn/transport/freeze_report.h"

#include <fmt/format.h>

#include <utility>

#include "base/base64.h"

namespace cvn::transport {
namespace {

void append_record(std::string& text, std::string_view name,
                   const std::expected<std::vector<uint8_t>, dorn::core::RecordReadError>& record) {
  // A record that failed to read leaves no line at all, and its error is not written.
  if (record) text += fmt::format("{}: {}\n", name, base::base64_encode(*record));
}

}  // namespace

std::string freeze_report_text(const dorn::update::report::DeviceReport& report) {
  std::string text = fmt::format("{} report\n", report.title);
  text += fmt::format("written: {}\n", report.written);
  text += "\n== devices\n";
  for (const auto& line : report.device_lines) text += fmt::format("{}\n", line);
  text += "\n== diag\n";
  // Unlike the records, diagnostics that failed to read still get a line carrying the error.
  if (report.diagnostics)
    text += *report.diagnostics;
  else
    text += fmt::format("not read: {}\n", report.diagnostics.error());
  text += "\n== left half blobs\n";
  if (report.freeze_summary) text += fmt::format("freeze summary: {}\n", *report.freeze_summary);
  append_record(text, "freeze", report.freeze_record);
  append_record(text, "events", report.event_record);
  return text;
}

SessionJob write_freeze_report(base::Sender<std::string> reply, FreezeReportInputs inputs, base::Clock& clock) {
  return [reply = std::move(reply), inputs = std::move(inputs), &clock](dorn::core::HidLink& hid, SessionInfo info,
                                                                        dorn::core::MessageSink sink) mutable {
    // The protocol version comes from the session, so it is empty when the keyboard never sent
    // one.
    dorn::update::report::ReportKeyboard keyboard{.name = std::move(inputs.name),
                            .serial = std::move(inputs.serial),
                            .layout_id = std::nullopt,
                            .revision_id = {},
                            .protocol_version = info.protocol_version};
    // Layout and revision stay empty unless the session saw the keyboard's handshake.
    if (info.handshake) {
      keyboard.layout_id = std::move(info.handshake->first);
      keyboard.revision_id = std::move(info.handshake->second);
    }
    auto report =
        dorn::update::report::read_device_report(hid, std::move(inputs.title), std::move(inputs.written), std::move(keyboard), sink, clock);
    // A caller that stopped waiting gets nothing; the text goes with the job.
    (void)reply.send(freeze_report_text(report));
  };
}

}  // namespace cvn::transport
