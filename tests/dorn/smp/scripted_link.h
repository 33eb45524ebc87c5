#pragma once
// A board's side of an SMP link, played from a script: each `recv` takes the next step. A silence
// lets the whole time asked pass on the clock, an early one none of it; an empty script is silence.
// A `Reply` step answers the last request the way a board does: the payload behind the header of
// that request's reply (its op's reply op, group, sequence number and id).
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "dorn/smp/smp_client.h"
#include "dorn/smp/transport.h"

namespace dorn::smp::testing {

using Bytes = std::vector<uint8_t>;

struct Silence {
  bool early = false;
};
struct Reply {
  Bytes payload;
};
using Step = std::variant<Bytes, Reply, Silence, LinkError>;

// One request as the board saw it, with the clock's time when its last byte went out.
struct SentFrame {
  Bytes header;
  Bytes payload;
  std::chrono::steady_clock::time_point at;
};

// `ClockT` is a test clock with `advance` (base::ManualClock, sim::VirtualClock).
template <class ClockT>
class ScriptedLink final : public SmpTransport {
 public:
  struct Record {
    std::vector<Bytes> sent;  // each `send`, as it came
    std::vector<SentFrame> frames;
    std::vector<std::chrono::milliseconds> waits;
  };

  ScriptedLink(ClockT& clock, size_t mtu, std::deque<Step> steps, Record& record)
      : clock_(clock), mtu_(mtu), steps_(std::move(steps)), record_(record) {}

  size_t mtu() const override { return mtu_; }

  std::expected<void, LinkError> send(std::span<const uint8_t> bytes) override {
    record_.sent.emplace_back(bytes.begin(), bytes.end());
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    while (pending_.size() >= kHeaderSize) {
      const size_t length = kHeaderSize + ((size_t{pending_[2]} << 8) | pending_[3]);
      if (pending_.size() < length) break;
      record_.frames.push_back({Bytes(pending_.begin(), pending_.begin() + kHeaderSize),
                                Bytes(pending_.begin() + kHeaderSize, pending_.begin() + static_cast<std::ptrdiff_t>(length)),
                                clock_.now()});
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(length));
    }
    return {};
  }

  std::expected<std::optional<Bytes>, LinkError> recv(std::chrono::milliseconds limit) override {
    record_.waits.push_back(limit);
    Step step = Silence{};
    if (!steps_.empty()) {
      step = std::move(steps_.front());
      steps_.pop_front();
    }
    if (auto* b = std::get_if<Bytes>(&step)) return *b;
    if (auto* r = std::get_if<Reply>(&step)) return answer(r->payload);
    if (auto* e = std::get_if<LinkError>(&step)) return std::unexpected(*e);
    if (!std::get<Silence>(step).early) clock_.advance(limit);
    return std::nullopt;
  }

 private:
  Bytes answer(const Bytes& payload) const {
    Bytes frame = record_.frames.empty() ? Bytes(kHeaderSize) : record_.frames.back().header;
    frame[0] = static_cast<uint8_t>((frame[0] & 0xF8) | ((frame[0] & 0x07) + 1));  // Read -> ReadRsp, Write -> WriteRsp
    frame[2] = static_cast<uint8_t>(payload.size() >> 8);
    frame[3] = static_cast<uint8_t>(payload.size());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
  }

  ClockT& clock_;
  size_t mtu_;
  std::deque<Step> steps_;
  Record& record_;
  Bytes pending_;
};

// A client on a scripted link.
template <class ClockT>
struct Rig {
  ClockT clock;
  typename ScriptedLink<ClockT>::Record record;
  SmpClient client;
  Rig(size_t mtu, std::deque<Step> steps)
      : client(std::make_unique<ScriptedLink<ClockT>>(clock, mtu, std::move(steps), record), clock) {}
};

}  // namespace dorn::smp::testing
