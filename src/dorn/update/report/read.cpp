/*
 * Reads the keyboard's health records one page request at a time and decodes them. read_diag_page
 * sends one request and reads link messages until the matching answer comes. It passes every other
 * message on to the sink, and it updates the keyboard facts from layout and protocol-version
 * messages along the way. read_pages learns the page count from page 0 and stops at the first bad
 * status, then joins the pages. The STM32 and left-half readers decode the joined bytes, and only
 * the left-half reader checks each page's age. Every request is sent with the refresh flag off.
 */
#include "dorn/update/report/read.h"

#include <algorithm>

#include <fmt/format.h>

namespace dorn::update::report {
namespace {

namespace hp = hid_proto;
using namespace std::chrono_literals;

// Each page request gets this long to answer, counted from when the request is sent.
constexpr auto kPageWait = 500ms;
constexpr auto kAgeSlack = 100ms;
// An unknown age always marks the record stale and becomes the reported age.
constexpr uint16_t kAgeUnknown = 0xFFFF;
constexpr uint8_t kPageFormat = 1;

// Page status.
constexpr uint8_t kPageFollows = 0;
constexpr uint8_t kNoRecord = 1;
constexpr uint8_t kPageOutOfRange = 2;

// The age check of a left-half page: data older than the time since the refresh was asked for
// (plus slack) is the STM32's copy, the left nRF having not answered.
struct Staleness {
  bool stale = false;
  uint16_t age_ms = 0;

  // Worked case: the refresh was asked for 300 ms ago, so slack makes 400 ms explained; a page
  // aged 450 ms is stale, and age_ms keeps the largest stale age seen.
  void note(uint16_t page_age, base::SteadyTime refreshed_at, base::SteadyTime now) {
    if (page_age == kAgeUnknown) {
      stale = true;
      age_ms = kAgeUnknown;
      return;
    }
    // A clock reading before refreshed_at counts as no time elapsed, so only the slack explains
    // the page's age.
    const auto since = now > refreshed_at ? now - refreshed_at : base::SteadyTime::duration::zero();
    const auto explained = std::chrono::duration_cast<std::chrono::milliseconds>(since + kAgeSlack).count();
    if (page_age > explained) {
      stale = true;
      // Once an unknown age has been noted it stays, so the record reports its age as unknown.
      if (age_ms != kAgeUnknown) age_ms = std::max(age_ms, page_age);
    }
  }
};

// The pages of one record, checked page by page: the joined bytes, no record, or the sentence that
// ended the read.
using Pages = std::variant<std::vector<uint8_t>, RecordAbsent, ReadFailed>;

Pages read_pages(core::HidLink& hid, ReportKeyboard& keyboard, uint8_t record, const core::MessageSink& sink,
                 base::Clock& clock, Staleness* staleness, base::SteadyTime refreshed_at) {
  std::vector<DiagPage> pages;
  // Starting at 1 makes page 0 always read; its total then sets how many pages the loop reads.
  size_t count = 1;
  for (size_t i = 0; i < count; ++i) {
    const auto index = static_cast<uint8_t>(i);
    auto page = read_diag_page(hid, keyboard, record, index, false, sink, clock);
    if (!page) return ReadFailed{fmt::format("no answer for page {}", i)};
    if (page->format != kPageFormat) return ReadFailed{fmt::format("page format {} not understood", page->format)};
    switch (page->status) {
      case kPageFollows: break;
      case kNoRecord:
        // No record on page 0 means the record does not exist; on a later page it means it
        // vanished during the read.
        if (i == 0) return RecordAbsent{};
        return ReadFailed{"the record went away"};
      case kPageOutOfRange: return ReadFailed{fmt::format("page {} out of range", i)};
      default: return ReadFailed{fmt::format("unknown status {}", page->status)};
    }
    if (i == 0) count = page_count(page->total);
    // Staleness is null for STM32 reads, so only left-half pages have their ages checked, each
    // against the clock right after its answer.
    if (staleness) staleness->note(page->age_ms, refreshed_at, clock.now());
    pages.push_back(*page);
  }
  auto bytes = join_pages(pages);
  // A refusal by join_pages is reported as the record changing while it was read.
  if (!bytes) return ReadFailed{"the record changed while it was read"};
  return std::move(*bytes);
}

}  // namespace

std::optional<DiagPage> read_diag_page(core::HidLink& hid, ReportKeyboard& keyboard, uint8_t record, uint8_t page,
                                       bool refresh, const core::MessageSink& sink, base::Clock& clock) {
  // The request payload is record, page, then the refresh flag as 0 or 1.
  const uint8_t payload[] = {record, page, static_cast<uint8_t>(refresh ? 1 : 0)};
  hid.send(hp::MessageType::FixedReport, payload);
  // The deadline is fixed once after sending, so other messages arriving do not extend the wait.
  const auto deadline = clock.now() + kPageWait;
  // A keyboard that keeps talking does not hold the read past its deadline.
  while (clock.now() < deadline) {
    auto m = hid.next_until(deadline, clock);
    if (!m) return std::nullopt;  // quiet until the deadline, or the link's messages ended
    if (auto* report = std::get_if<hp::FixedReport>(&*m)) {
      const DiagPage answer = diag_page(*report);
      // A format-0 answer is taken whatever it names; an answer for another record or page is not
      // returned but goes on to the sink like any other message.
      if (answer.format == 0 || (answer.record == record && answer.page == page)) return answer;
    } else if (auto* layout = std::get_if<hp::Layout>(&*m)) {
      // Layout and version messages update the keyboard facts and are still passed to the sink.
      keyboard.layout_id = layout->layout_id;
      keyboard.revision_id = layout->revision_id;
    } else if (auto* version = std::get_if<hp::ProtocolVersion>(&*m)) {
      keyboard.protocol_version = version->version;
    }
    // Checked before the message is moved into the sink, because it cannot be inspected
    // afterwards.
    const bool closed = std::holds_alternative<hp::LinkClosed>(*m);
    sink(std::move(*m));
    if (closed) return std::nullopt;
  }
  return std::nullopt;
}

Stm32Read read_stm32_record(core::HidLink& hid, ReportKeyboard& keyboard, uint8_t record,
                            const core::MessageSink& sink, base::Clock& clock) {
  // With no Staleness the refreshed_at value goes unused, so an empty time is passed.
  auto pages = read_pages(hid, keyboard, record, sink, clock, nullptr, {});
  if (auto* absent = std::get_if<RecordAbsent>(&pages)) return *absent;
  if (auto* failed = std::get_if<ReadFailed>(&pages)) return std::move(*failed);
  auto decoded = decode_stm32_record(std::get<std::vector<uint8_t>>(pages));
  // The decoder's error sentence becomes the read's failure.
  if (auto* error = std::get_if<std::string>(&decoded)) return ReadFailed{std::move(*error)};
  return std::get<Stm32Record>(decoded);
}

LeftRead read_left_record(core::HidLink& hid, ReportKeyboard& keyboard, uint8_t record, base::SteadyTime refreshed_at,
                          const core::MessageSink& sink, base::Clock& clock) {
  Staleness staleness;
  auto pages = read_pages(hid, keyboard, record, sink, clock, &staleness, refreshed_at);
  if (auto* absent = std::get_if<RecordAbsent>(&pages)) return *absent;
  if (auto* failed = std::get_if<ReadFailed>(&pages)) return std::move(*failed);
  auto decoded = decode_left_record(std::get<std::vector<uint8_t>>(pages));
  if (auto* error = std::get_if<std::string>(&decoded)) return ReadFailed{std::move(*error)};
  auto left = std::get<LeftRecord>(decoded);
  // The page ages are copied onto the decoded record; age 0 means no page was stale.
  left.stale = staleness.stale;
  left.stale_age_ms = staleness.age_ms;
  return left;
}

}  // namespace dorn::update::report
