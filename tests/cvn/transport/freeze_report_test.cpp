// The freeze report's layout, from the pieces of a device report to the text written to the file.
// The expected texts are written out by hand; base64 is the one `base64 -w0` prints.
#include "cvn/transport/freeze_report.h"

#include <gtest/gtest.h>

#include "sim/keyboard.h"
#include "sim/keyboard_link.h"
#include "sim/virtual_clock.h"

namespace cvn::transport {
namespace {

using Record = std::expected<std::vector<uint8_t>, dorn::core::RecordReadError>;
// A failed read with a default error: the layout then leaves that record's line out altogether, as
// the second and fourth cases show.
const Record kUnread = std::unexpected(dorn::core::RecordReadError{});

// Builds a report whose title and time match `head` below, so each case varies only the device
// lines, diagnostics, summary and the two records.
dorn::update::report::DeviceReport report(std::vector<std::string> lines, std::expected<std::string, std::string> diag,
                    std::optional<std::string> summary, Record freeze, Record events) {
  return dorn::update::report::DeviceReport{.title = "corvane 2.1.1",
                      .written = "15 December 2026, 08:30",
                      .device_lines = std::move(lines),
                      .diagnostics = std::move(diag),
                      .freeze_summary = std::move(summary),
                      .freeze_record = std::move(freeze),
                      .event_record = std::move(events)};
}

TEST(FreezeReportText, Layouts) {
  struct Case {
    const char* name;
    dorn::update::report::DeviceReport report;
    std::string text;
  };
  // Every layout starts with the title line, the written line, a blank line and the devices
  // heading, even when there are no device lines.
  const std::string head = "corvane 2.1.1 report\nwritten: 15 December 2026, 08:30\n\n== devices\n";
  // The diagnostics text goes in as it came, and the blobs heading follows with its own leading
  // newline, so "half line" without a newline runs straight into that heading. A read record
  // prints its base64 and an empty one prints just "freeze: ", while {0xfb, 0xff, 0x00} shows the
  // URL-unsafe letters "+/8A".
  const Case cases[] = {
      {"everything",
       report({"Wireless Pellion", "  left: linked"}, "corvane 2.1.1 diagnostics\nkeyboard: Wireless Pellion\n",
              "1 freeze, unread", std::vector<uint8_t>{1, 2, 3}, std::vector<uint8_t>{1, 2, 3, 4}),
       head +
           "Wireless Pellion\n  left: linked\n\n== diag\ncorvane 2.1.1 diagnostics\nkeyboard: Wireless Pellion\n"
           "\n== left half blobs\nfreeze summary: 1 freeze, unread\nfreeze: AQID\nevents: AQIDBA==\n"},
      {"no device lines, diagnostics unreadable, nothing below",
       report({}, std::unexpected(std::string("no answer")), std::nullopt, kUnread, kUnread),
       head + "\n== diag\nnot read: no answer\n\n== left half blobs\n"},
      {"empty records, the diagnostic text as it came",
       report({"Wireless Pellion"}, std::string("half line"), std::nullopt, std::vector<uint8_t>{},
              std::vector<uint8_t>{}),
       head + "Wireless Pellion\n\n== diag\nhalf line\n== left half blobs\nfreeze: \nevents: \n"},
      {"only the event record",
       report({"K"}, std::string(), std::nullopt, kUnread, std::vector<uint8_t>{0xfb, 0xff, 0x00}),
       head + "K\n\n== diag\n\n== left half blobs\nevents: +/8A\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(freeze_report_text(c.report), c.text);
  }
}

// The job on a keyboard model: the session's handshake and the caller's texts reach the report, the
// raw records end it, and the text goes out on the reply.
TEST(WriteFreezeReport, ReadsTheKeyboardWithTheSessionsHandshake) {
  // The keyboard model gets only an event record, so the expected ending has the events line and
  // no freeze or summary line.
  sim::Keyboard kb(sim::wireless_pellion());
  sim::KeyboardLink link(kb);
  sim::VirtualClock clock;
  kb.set_event_record(sim::Bytes{1, 2, 3, 4});
  auto [tx, rx] = base::channel<std::string>();
  // The reply sender is moved into the job, so dropping the job is what closes the channel at the
  // end.
  auto job = write_freeze_report(std::move(tx),
                                 {.title = "corvane 2.1.1", .written = "15 December 2026", .name = "Wireless Pellion",
                                  .serial = "S1"},
                                 clock);
  std::vector<dorn::hid_proto::HidMessage> passed_on;
  // Handshake L1/r7 and protocol version 10 surface in the diagnostics as "firmware: layout L1,
  // revision r7" and "Vexa protocol: 0x0a", with the serial S1 added after the keyboard's name.
  job(link, SessionInfo{.handshake = std::pair{std::string("L1"), std::string("r7")}, .protocol_version = 10},
      [&](dorn::hid_proto::HidMessage m) { passed_on.push_back(std::move(m)); });
  // try_recv does not block: the text must already be on the channel when the job returns.
  auto text = rx.try_recv();
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with("corvane 2.1.1 report\nwritten: 15 December 2026\n\n== devices\n")) << *text;
  EXPECT_NE(text->find("\n== diag\ncorvane 2.1.1 diagnostics\nkeyboard: Wireless Pellion (USB serial S1)\n"
                       "firmware: layout L1, revision r7\nVexa protocol: 0x0a\n"),
            std::string::npos)
      << *text;
  EXPECT_TRUE(text->ends_with("\n== left half blobs\nevents: AQIDBA==\n")) << *text;
  // One text, and the channel closed once the job is gone.
  job = nullptr;
  EXPECT_EQ(rx.try_recv().error(), base::RecvError::Disconnected);
}

}  // namespace
}  // namespace cvn::transport
