/*
 * Runs the mark-as-reported request as a session job: it sends the request, reads until the answer
 * or a 1 s deadline, and puts the status, or none, on the reply channel.
 */
#include "cvn/transport/freeze_mark.h"

#include <chrono>
#include <utility>
#include <variant>

namespace cvn::transport {
namespace {

namespace hp = dorn::hid_proto;
constexpr auto kMarkAnswerWait = std::chrono::seconds(1);
constexpr uint8_t kNotKnown = 0xFF;

std::optional<uint8_t> mark_freeze_record(dorn::core::HidLink& hid, const dorn::core::MessageSink& sink, base::Clock& clock) {
  hid.send(hp::MessageType::Value21);
  const auto deadline = clock.now() + kMarkAnswerWait;
  for (;;) {
    auto m = hid.next_until(deadline, clock);
    if (!m) return std::nullopt;  // silence, or the worker's messages ended
    // A closed link is still passed to the sink so the session sees it end.
    if (std::holds_alternative<hp::LinkClosed>(*m)) {
      sink(std::move(*m));
      return std::nullopt;
    }
    if (auto* answer = std::get_if<hp::Value21>(&*m)) return answer->value;
    // A ValueFF message whose value is 0xFF means the keyboard does not know the request.
    if (auto* other = std::get_if<hp::ValueFF>(&*m); other && other->value == kNotKnown) return std::nullopt;
    sink(std::move(*m));
  }
}

}  // namespace

SessionJob freeze_mark_job(base::Sender<std::optional<uint8_t>> reply, base::Clock& clock) {
  return [reply = std::move(reply), &clock](dorn::core::HidLink& hid, SessionInfo, dorn::core::MessageSink sink) mutable {
    reply.send(mark_freeze_record(hid, sink, clock));
  };
}

}  // namespace cvn::transport
