#pragma once
// SMP to one half of the keyboard over the cable: each SMP frame goes out as serial lines in
// bridge data messages followed by the end marker, all in one bulk transfer; replies come back as data messages whose lines
// the decoder reassembles, with the bridge's events watched on the way.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "dorn/smp/transport.h"
#include "dorn/wired/bridge.h"
#include "dorn/wired/nlip.h"

namespace dorn::wired {

// How `send` writes a frame's lines. The left half takes one transmission in one data message;
// the right half one line per data message.
enum class SendVariant { SingleMessage, PerLine };

// The largest frame whose encoded lines fit `message_limit` bytes (0 when not even the empty frame
// does).
[[nodiscard]] size_t frame_size_for(size_t message_limit);
// Bytes of encoded lines for a frame of `frame_len` bytes.
[[nodiscard]] size_t encoded_size(size_t frame_len);

class WiredTransport final : public smp::SmpTransport {
 public:
  WiredTransport(Bridge bridge, BridgeTarget target, size_t message_limit, SendVariant variant);

  size_t mtu() const override { return frame_size_; }
  std::expected<void, smp::LinkError> send(std::span<const uint8_t> frame) override;
  std::expected<std::optional<std::vector<uint8_t>>, smp::LinkError> recv(std::chrono::milliseconds limit) override;

  // The same, with the cable's own errors.
  [[nodiscard]] std::expected<void, WiredError> send_frame(std::span<const uint8_t> frame);
  [[nodiscard]] std::expected<std::optional<std::vector<uint8_t>>, WiredError> recv_frame(std::chrono::milliseconds limit);

 private:
  void wake_up(base::SteadyTime start);

  NlipDecoder decoder_;
  std::vector<uint8_t> pipe_;
  Bridge bridge_;
  size_t frame_size_;
  BridgeTarget target_;
  SendVariant variant_;
};

}  // namespace dorn::wired
