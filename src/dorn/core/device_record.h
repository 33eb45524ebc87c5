#pragma once
// Reading one of the keyboard's device records (0 freeze record, 1 event record) in pieces by byte
// offset over the session's HID link.
//
// Request: message type 20 with [record id, offset low, offset high]. Answer: a record piece carrying
// the record id, the offset it answers, the record's total length, a status (0 data follows, 1 no
// record, 0x82 busy, others errors) and up to 24 data bytes.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "dorn/core/hid_worker.h"

namespace dorn::core {

// Hands one message to the session's message handling, as if the session had received it itself.
using MessageSink = std::function<void(hid_proto::HidMessage)>;

struct RecordReadError {
  enum class Kind {
    Absent,        // the keyboard holds no such record
    NoAnswer,      // no answer, or the link ended during the read
    DeviceStatus,  // the keyboard refused a piece with `status`
    Changed,       // the record changed while it was read
  };
  Kind kind = Kind::NoAnswer;
  uint8_t status = 0;
  bool operator==(const RecordReadError&) const = default;
};

// The record's bytes, at most `limit` of them. Every message that is not an answer of this read is
// handed to `sink`. Each piece waits 1 s for its answer; a busy keyboard is asked again after 200 ms,
// up to 3 times; a record whose length changes is read again from the start, up to 3 times.
[[nodiscard]] std::expected<std::vector<uint8_t>, RecordReadError> read_device_record(
    HidLink& hid, uint8_t record, std::optional<size_t> limit, const MessageSink& sink,
    base::Clock& clock);

}  // namespace dorn::core
