/*
 * Reads one device record piece by piece over the HID link, asking again while the keyboard is
 * busy and starting over when the record's total length changes. ask sends one request and sorts
 * the replies, handing unrelated messages to the sink so the session still sees them.
 * read_device_record takes each offset from the buffer size and decides from ask's outcome and the
 * piece's status whether to go on, ask again or fail.
 */
#include "dorn/core/device_record.h"

#include <algorithm>

namespace dorn::core {
namespace {

namespace hp = hid_proto;
using namespace std::chrono_literals;

constexpr auto kPieceWait = 1s;
constexpr auto kBusyPause = 200ms;
constexpr int kAttempts = 3;
constexpr int kBusyRequests = 3;
constexpr uint8_t kBusy = 0x82;

enum class Wait { Answer, Ended, Silent };

// Asks for one piece and waits for its answer, passing every other message on.
Wait ask(HidLink& hid, uint8_t record, uint16_t offset, const MessageSink& sink, base::Clock& clock,
         hp::RecordChunk& answer) {
  // The offset goes little-endian: offset 300 (0x012C) is sent as 0x2C, 0x01.
  const uint8_t payload[3] = {record, static_cast<uint8_t>(offset & 0xFF), static_cast<uint8_t>(offset >> 8)};
  hid.send(hp::MessageType::RecordChunk, payload);
  const auto deadline = clock.now() + kPieceWait;
  for (;;) {
    auto m = hid.next_until(deadline, clock);
    // next_until's error separates a disconnect (Ended) from a timeout (Silent).
    if (!m) return m.error() == base::RecvError::Disconnected ? Wait::Ended : Wait::Silent;
    if (std::holds_alternative<hp::LinkClosed>(*m)) {
      sink(std::move(*m));
      return Wait::Ended;
    }
    if (auto* ff = std::get_if<hp::ValueFF>(&*m); ff && ff->value == 0xFF) {
      sink(std::move(*m));  // the keyboard does not know the request
      return Wait::Ended;
    }
    // Only a piece for both this record and this offset counts; a late piece for an earlier offset
    // goes to the sink.
    if (auto* c = std::get_if<hp::RecordChunk>(&*m); c && c->record_id == record && c->offset == offset) {
      answer = std::move(*c);
      return Wait::Answer;
    }
    sink(std::move(*m));
  }
}

}  // namespace

std::expected<std::vector<uint8_t>, RecordReadError> read_device_record(HidLink& hid, uint8_t record,
                                                                        std::optional<size_t> limit,
                                                                        const MessageSink& sink, base::Clock& clock) {
  using K = RecordReadError::Kind;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    std::vector<uint8_t> buf;
    std::optional<size_t> total;
    bool restart = false;
    while (!restart) {
      // The end is the smaller of the reported length and limit. With total 50 and limit 30,
      // reading stops once 30 or more bytes are in, and the buffer is cut to 30.
      if (total && buf.size() >= std::min(*total, limit.value_or(*total))) {
        buf.resize(std::min(*total, limit.value_or(*total)));
        return buf;
      }
      const auto offset = static_cast<uint16_t>(buf.size());
      hp::RecordChunk answer;
      Wait w = Wait::Silent;
      for (int request = 1; request <= kBusyRequests; ++request) {
        w = ask(hid, record, offset, sink, clock, answer);
        // After the third request, a busy answer falls through to the status checks and fails as
        // DeviceStatus 0x82.
        if (w != Wait::Answer || answer.status != kBusy || request == kBusyRequests) break;
        clock.sleep_for(kBusyPause);
      }
      if (w == Wait::Ended) return std::unexpected(RecordReadError{K::NoAnswer, 0});
      if (w == Wait::Silent) {
        // Silence on the first piece counts as no answer; silence in mid-read is reported as
        // DeviceStatus with status 0x80.
        if (buf.empty()) return std::unexpected(RecordReadError{K::NoAnswer, 0});
        return std::unexpected(RecordReadError{K::DeviceStatus, 0x80});
      }
      // Status 1 means no record only on the first piece; on a later piece it fails as a device
      // status.
      if (answer.status == 1 && buf.empty()) return std::unexpected(RecordReadError{K::Absent, 0});
      if (answer.status != 0) return std::unexpected(RecordReadError{K::DeviceStatus, answer.status});
      if (!total) {
        total = answer.length;
      } else if (answer.length != *total) {
        if (attempt == kAttempts) return std::unexpected(RecordReadError{K::Changed, 0});
        restart = true;
        continue;
      }
      // An empty piece before the end would leave the offset unchanged and ask for the same piece
      // forever, so it ends the read as Changed.
      if (answer.data.empty() && buf.size() < *total) return std::unexpected(RecordReadError{K::Changed, 0});
      buf.insert(buf.end(), answer.data.begin(), answer.data.end());
    }
  }
  return std::unexpected(RecordReadError{K::Changed, 0});
}

}  // namespace dorn::core
