/*
 * Carries SMP frames between the host and one keyboard half through the bridge. Outgoing frames
 * are NLIP-encoded and sent as one transmission. Incoming bulk data is cut into pipe messages in
 * `pipe_`, and their data payloads feed `decoder_` until it yields a frame. Both buffers outlive a
 * call, so the bytes of a frame that timed out are kept for the next recv. While nothing arrives,
 * a read from the left half is interleaved with up to four wake-up newlines.
 */
#include "dorn/wired/smp_over_cable.h"

#include "base/log.h"
#include "dorn/wired/pipe.h"

namespace dorn::wired {
namespace {

constexpr std::string_view kLog = "dorn_wired::transport";
constexpr auto kFirstWakeUp = std::chrono::milliseconds(250);
constexpr auto kWakeUpEvery = std::chrono::seconds(1);
constexpr int kWakeUps = 4;
constexpr size_t kGroupsPerLine = kLineChars / 4;  // 62

}  // namespace

// Bytes of the encoded lines for a frame: the base64 groups of the body (frame + 4 bytes), plus 3
// marker and newline bytes for each line of up to 62 groups. Example: a 752-byte frame is 252
// groups in 5 lines, 1008 + 15 = 1023 bytes.
size_t encoded_size(size_t frame_len) {
  const size_t groups = (frame_len + 4 + 2) / 3;
  const size_t lines = std::max<size_t>(1, (groups + kGroupsPerLine - 1) / kGroupsPerLine);
  return 4 * groups + 3 * lines;
}

// The largest frame whose encoded size fits `limit`, found by binary search since encoded_size
// grows with frame length. Below 11, which an empty frame already needs, it is 0; a limit of 1024
// gives 752.
size_t frame_size_for(size_t limit) {
  if (limit < 11) return 0;
  size_t lo = 0;
  size_t hi = limit;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo + 1) / 2;
    if (encoded_size(mid) <= limit)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

WiredTransport::WiredTransport(Bridge bridge, BridgeTarget target, size_t message_limit, SendVariant variant)
    : bridge_(std::move(bridge)), frame_size_(frame_size_for(message_limit)), target_(target), variant_(variant) {
  base::debug(kLog, "{}: {} bytes per message is {} bytes of frame", to_string(target_), message_limit, frame_size_);
}

std::expected<void, smp::LinkError> WiredTransport::send(std::span<const uint8_t> frame) {
  auto r = send_frame(frame);
  if (!r) return std::unexpected(to_link_error(r.error()));
  return {};
}

std::expected<std::optional<std::vector<uint8_t>>, smp::LinkError> WiredTransport::recv(std::chrono::milliseconds limit) {
  auto r = recv_frame(limit);
  if (!r) return std::unexpected(to_link_error(r.error()));
  return std::move(*r);
}

std::expected<void, WiredError> WiredTransport::send_frame(std::span<const uint8_t> frame) {
  auto lines = encode_frame(frame);
  if (!lines) return std::unexpected(WiredError::Nlip{lines.error()});
  // SingleMessage puts every line into one data message, which must fit the pipe payload limit;
  // otherwise each line is its own data message.
  if (variant_ == SendVariant::SingleMessage) {
    std::vector<uint8_t> joined;
    for (const auto& l : *lines) joined.insert(joined.end(), l.begin(), l.end());
    if (joined.size() > kMaxPayload) return std::unexpected(WiredError::FrameTooLong{joined.size(), kMaxPayload});
    const std::vector<uint8_t> one[] = {std::move(joined)};
    return bridge_.send_transmission(target_, one);
  }
  return bridge_.send_transmission(target_, *lines);
}

// A newline to the left half: it may be asleep and answers only once a line wakes it.
void WiredTransport::wake_up(base::SteadyTime start) {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(bridge_.clock().now() - start);
  base::debug(kLog, "{}: no reply after {} ms, sending a wake-up newline", to_string(target_), since.count());
  const uint8_t newline[] = {0x0A};
  auto r = bridge_.send_to_target(target_, newline);
  // The end marker goes out as a separate write; a failure is only logged and the read goes on.
  if (r) r = bridge_.write_message(target_message(target_));
  if (!r) base::debug(kLog, "{}: wake-up newline not sent: {}", to_string(target_), r.error().text());
}

std::expected<std::optional<std::vector<uint8_t>>, WiredError> WiredTransport::recv_frame(std::chrono::milliseconds limit) {
  base::Clock& clock = bridge_.clock();
  const auto start = clock.now();
  const auto deadline = base::deadline_after(start, limit);
  constexpr auto kNever = base::SteadyTime::max();
  // Only the left half gets wake-ups, the first 250 ms after the read starts.
  base::SteadyTime wake_at = target_ == BridgeTarget::Left ? start + kFirstWakeUp : kNever;
  int wake_ups = 0;

  for (;;) {
    // Whole frames the decoder already holds go out before anything is read again.
    if (auto frame = decoder_.next_frame()) return frame;
    bool pushed = false;
    while (auto m = next_pipe_message(pipe_)) {
      if (auto* e = std::get_if<PipeError>(&*m)) {
        base::warn(kLog, "{}", e->text());
      } else if (auto* r = std::get_if<pipe::Report>(&*m)) {
        base::debug(kLog, "{}", r->event.text());
        if (r->event.closes_link()) return std::unexpected(WiredError::Event{r->event});
      } else {
        // After each data payload, the decoder is asked again before more pipe messages are
        // unpacked.
        decoder_.push(std::get<pipe::Data>(*m).payload);
        pushed = true;
        break;
      }
    }
    if (pushed) continue;

    const auto now = clock.now();
    if (now >= deadline) break;
    const bool until_wake = wake_at < deadline;
    const auto until = until_wake ? wake_at : deadline;
    // Waits until the next wake-up or the deadline, whichever comes first, rounded up to whole
    // milliseconds.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(until - now, base::SteadyTime::duration::zero()));
    auto bytes = bridge_.read_message(wait);
    if (!bytes) return std::unexpected(bytes.error());
    if (!bytes->empty()) {
      pipe_.insert(pipe_.end(), bytes->begin(), bytes->end());
      wake_at = kNever;  // the half is awake
      continue;
    }
    // An empty read can also be a zero-length packet, so the wake-up goes out only once its time
    // has come; after the fourth, none follow.
    if (until_wake && clock.now() >= wake_at) {
      wake_up(start);
      ++wake_ups;
      if (wake_ups < kWakeUps)
        wake_at = clock.now() + kWakeUpEvery;
      else
        wake_at = kNever;
    }
  }
  base::debug(kLog, "{}: read timed out holding {} bytes of an unfinished pipe message and {} of an unfinished frame",
              to_string(target_), pipe_.size(), decoder_.pending());
  // A timeout is an empty result, not an error.
  return std::optional<std::vector<uint8_t>>{};
}

}  // namespace dorn::wired
