/*
 * Delivers host commands straight to the keyboard model and decodes its queued reports on the
 * caller's thread. An armed fault moves the link from Open to Failed as that type is sent. The
 * next read reports Failed as LinkClosed, and every read after that gives Disconnected.
 */
#include "sim/keyboard_link.h"

#include "dorn/hid_proto/codec.h"

namespace sim {

namespace hp = dorn::hid_proto;

void KeyboardLink::send(uint8_t type, std::span<const uint8_t> payload) const {
  Bytes command{type};
  command.insert(command.end(), payload.begin(), payload.end());
  sent_.push_back(command);
  // The command is recorded before this check, so sent() keeps the request that trips the fault
  // and every lost one after it.
  if (state_ == State::Open && fail_on_ == type) state_ = State::Failed;
  if (state_ != State::Open) return;
  const auto message = hp::encode_message(type, payload);
  keyboard_.on_host_message(message);
}

std::expected<hp::HidMessage, base::RecvError> KeyboardLink::next_until(base::SteadyTime deadline, base::Clock& clock) {
  if (state_ == State::Failed) {
    state_ = State::Ended;
    return hp::LinkClosed{};
  }
  if (state_ == State::Ended) return std::unexpected(base::RecvError::Disconnected);
  while (auto report = keyboard_.next_report()) {
    auto decoded = hp::decode_message(*report);
    // Answers go through send, so they are recorded too and can trip the fault themselves.
    for (const auto& answer : decoded.answers) send(answer.type, answer.payload);
    if (decoded.message) return std::move(*decoded.message);
  }
  // A read already past its deadline returns Timeout without sleeping or being counted.
  if (clock.now() < deadline) {
    ++time_outs_;
    clock.sleep_until(deadline);
  }
  return std::unexpected(base::RecvError::Timeout);
}

}  // namespace sim
