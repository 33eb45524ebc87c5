/*
 * Builds outgoing pipe messages and cuts incoming ones off a byte buffer. next_pipe_message reads
 * the little-endian length first and waits until the whole message is buffered. It then removes
 * the message and only after that checks its target and type, so a bad message leaves the buffer
 * just as a good one does.
 */
#include "dorn/wired/pipe.h"

#include <algorithm>

#include "base/format.h"

namespace dorn::wired {

std::vector<uint8_t> data_message(BridgeTarget target, std::span<const uint8_t> payload) {
  std::vector<uint8_t> m(4 + payload.size());
  m[0] = kDataMessage;
  m[1] = static_cast<uint8_t>(target);
  // The payload length is written little-endian, and only its low 16 bits fit, so callers keep
  // payloads within the limit.
  m[2] = static_cast<uint8_t>(payload.size());
  m[3] = static_cast<uint8_t>(payload.size() >> 8);
  std::copy(payload.begin(), payload.end(), m.begin() + 4);
  return m;
}

std::vector<uint8_t> target_message(BridgeTarget target) {
  return {kEventMessage, static_cast<uint8_t>(target), 0, 0};
}

std::optional<PipeMessage> next_pipe_message(std::vector<uint8_t>& buffer) {
  if (buffer.size() < 4) return std::nullopt;
  const size_t n = buffer[2] | (size_t{buffer[3]} << 8);
  // An oversized length leaves no way to find the next message boundary, so everything buffered is
  // dropped.
  if (n > kMaxPayload) {
    buffer.clear();
    return PipeError::PayloadTooLong{n};
  }
  if (buffer.size() < 4 + n) return std::nullopt;
  const uint8_t type = buffer[0];
  const uint8_t target_byte = buffer[1];
  std::vector<uint8_t> payload(buffer.begin() + 4, buffer.begin() + 4 + static_cast<ptrdiff_t>(n));
  buffer.erase(buffer.begin(), buffer.begin() + 4 + static_cast<ptrdiff_t>(n));

  const auto target = target_from_byte(target_byte);
  if (!target) return PipeError::UnknownTarget{target_byte};
  if (type == kDataMessage) return pipe::Data{*target, std::move(payload)};
  if (type == kEventMessage) {
    // An event needs its code byte and the two-byte detail.
    if (n <= 2) return PipeError::ShortEvent{n};
    return pipe::Report{*target, Event{EventCode::from_byte(payload[0]),
                                       static_cast<uint16_t>(payload[1] | (payload[2] << 8))}};
  }
  return PipeError::UnknownType{type};
}

std::string printable(std::span<const uint8_t> bytes) {
  constexpr size_t kShown = 48;
  if (bytes.size() <= kShown) return base::escape_bytes(bytes);
  return base::escape_bytes(bytes.first(kShown)) + "\u2026";
}

}  // namespace dorn::wired
