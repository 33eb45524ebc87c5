#pragma once
// The keyboard model as a HID link on the reader's own thread, without a worker: a command reaches
// the model at once, and the model's reports are decoded as the HID worker decodes them (the
// decoder's answers go back to the model first). A read with nothing queued runs the given clock to
// its deadline, so on a VirtualClock every time-out passes at once and in a fixed order.
//
// Fault knob: the link fails when a chosen request is written (the HID worker's LinkClosed, then the
// end of its messages); commands written afterwards are lost.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dorn/core/hid_worker.h"
#include "sim/keyboard.h"

namespace sim {

class KeyboardLink final : public dorn::core::HidLink {
 public:
  explicit KeyboardLink(Keyboard& keyboard) : keyboard_(keyboard) {}

  using HidLink::send;
  void send(uint8_t type, std::span<const uint8_t> payload) const override;
  [[nodiscard]] std::expected<dorn::hid_proto::HidMessage, base::RecvError> next_until(base::SteadyTime deadline,
                                                                                       base::Clock& clock) override;
  [[nodiscard]] bool finished() const override { return state_ != State::Open; }

  // The link fails as a request of `type` is written (that request is lost too).
  void fail_on(uint8_t type) { fail_on_ = type; }
  // Every command written, as the reader wrote it (type byte, then the payload), delivered or not.
  const std::vector<Bytes>& sent() const { return sent_; }
  // Reads that waited until their deadline with nothing to read.
  size_t time_outs() const { return time_outs_; }

 private:
  enum class State { Open, Failed, Ended };

  Keyboard& keyboard_;
  std::optional<uint8_t> fail_on_;
  mutable State state_ = State::Open;
  mutable std::vector<Bytes> sent_;
  size_t time_outs_ = 0;
};

}  // namespace sim
