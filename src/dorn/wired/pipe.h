#pragma once
// Pipe messages on the bridge's bulk endpoints, both directions:
//   0 type   1 target (BridgeTarget)   2-3 payload length n, little-endian, at most 1024   4.. payload
// Type 1 carries data to or from a half. Type 2 from the host is the end marker of one
// transmission (02 target 00 00); from the bridge it is an event: code, detail (16-bit LE), and
// bytes this host ignores.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "dorn/wired/wired_error.h"
#include "dorn/wired/status.h"

namespace dorn::wired {

inline constexpr uint8_t kDataMessage = 1;
inline constexpr uint8_t kEventMessage = 2;

// A type-1 message for `target`; the payload must be at most 1024 bytes.
[[nodiscard]] std::vector<uint8_t> data_message(BridgeTarget target, std::span<const uint8_t> payload);
// The end marker of a transmission to `target`.
[[nodiscard]] std::vector<uint8_t> target_message(BridgeTarget target);

namespace pipe {
struct Data { BridgeTarget target; std::vector<uint8_t> payload; bool operator==(const Data&) const = default; };
struct Report { BridgeTarget target; Event event; bool operator==(const Report&) const = default; };
}  // namespace pipe
using PipeMessage = std::variant<pipe::Data, pipe::Report, PipeError>;

// Cuts the first whole message off the front of `buffer`; none while no whole message is there.
// A message this host cannot take leaves the buffer too and comes back as its `PipeError`.
[[nodiscard]] std::optional<PipeMessage> next_pipe_message(std::vector<uint8_t>& buffer);

// Bytes for a log line: the first 48, printable ASCII as itself and the rest as \xNN, then "…"
// when there were more.
[[nodiscard]] std::string printable(std::span<const uint8_t> bytes);

}  // namespace dorn::wired
