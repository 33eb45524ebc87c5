/*
 * Marks a half's uploaded image for test over the bridge and, when the mark's reply never arrives,
 * probes the half to decide whether the mark took effect anyway. mark_for_test sends the mark
 * through the caller's SMP client with its reply wait capped. On a timeout it reads the bridge
 * status over the control handle, listens to what the half still sends, sends a resync newline,
 * and asks a fresh client over the data handle for the image listing. Listening runs on the
 * control handle's clock, and the listing alone decides whether the unanswered mark counts.
 */
#include "dorn/update/wired_mark.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/format.h"
#include "base/log.h"
#include "dorn/smp/cbor.h"
#include "dorn/update/text.h"
#include "dorn/wired/nlip.h"
#include "dorn/wired/pipe.h"

namespace dorn::update {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLog = "dorn_update::wired";
// A read starts only while less than 2 s have passed, and each read may wait up to kListenRead, so
// one listen can last up to about 2.3 s.
constexpr auto kListenFor = 2s;
constexpr auto kListenRead = 300ms;
// How many of the last bytes heard go into the log line, rendered as printable text.
constexpr size_t kListenTail = 96;

wired::BridgeTarget half_target(Half half) {
  return half == Half::Left ? wired::BridgeTarget::Left : wired::BridgeTarget::Right;
}

// The mark as it goes on the wire, for the log: nothing of this is sent.
void log_mark_request(Half half, const smp::SmpClient& client, std::span<const uint8_t> hash) {
  // The map carries the hash and confirm set to false, the same arguments mark_for_test passes to
  // set_image_state.
  const smp::cbor::Value map = smp::cbor::Map{{smp::cbor::Value::text("hash"), smp::cbor::Bytes(hash.begin(), hash.end())},
                                              {smp::cbor::Value::text("confirm"), false}};
  const auto payload = smp::cbor::encode(map);
  // The payload length goes into bytes 2 and 3, high byte first, and the client's current sequence
  // number into byte 6.
  std::vector<uint8_t> request = {0x0A, 0, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size()),
                                  0, 1, client.seq, 0};
  request.insert(request.end(), payload.begin(), payload.end());
  size_t lines = 0;
  size_t wire = 0;
  // When framing fails, the line and byte counts stay 0 and the raw request is still logged.
  if (auto framed = wired::encode_frame(request)) {
    lines = framed->size();
    for (const auto& line : *framed) wire += line.size();
  }
  base::debug(kLog, "{}: marking with seq {}: {} bytes of SMP in {} line(s), {} bytes on the wire: {}", half_text(half),
              client.seq, request.size(), lines, wire, base::hex_text(request));
}

// A failed status read is only logged, so it never changes the outcome of the probe that calls
// this.
void log_status(EmberlokHandle& control, Half half, std::string_view when) {
  if (auto status = control.bridge().read_status())
    base::debug(kLog, "{}: emberlok status {}: {}", half_text(half), when, status->debug());
  else
    base::debug(kLog, "{}: could not read emberlok status: {}", half_text(half), status.error().text());
}

// A fresh look at the half's listing: true when the image of `hash` is marked for test.
bool mark_shows(EmberlokHandle& data, Half half, std::span<const uint8_t> hash, uint16_t payload_limit,
                std::chrono::nanoseconds reply_timeout) {
  const auto h = half_text(half);
  // A new client over the data handle rather than the one whose mark went unanswered.
  auto client = half_smp_client(data, half, payload_limit, reply_timeout);
  auto slots = smp::read_image_state(client);
  if (!slots) {
    base::debug(kLog, "{}: image state read failed too: {}", h, slots.error().text());
    // A failed read counts as the mark not shown, so the mark's own error is returned.
    return false;
  }
  if (slots->empty()) {
    base::debug(kLog, "{}: image state lists no slots", h);
    return false;
  }
  for (const auto& slot : *slots) base::debug(kLog, "{}: {}", h, slot_carries_text(slot));
  // Slot 1's pending flag is only logged; the answer below goes by hash, not by slot number.
  const bool slot1_pending = std::ranges::any_of(*slots, [](const auto& s) { return s.slot == 1 && s.pending; });
  base::debug(kLog, "{}: slot 1 pending: {}", h, slot1_pending);
  // True only when some slot carries exactly `hash`, pending and not permanent. A slot with the
  // hash that is pending and permanent gives false.
  return std::ranges::any_of(*slots, [&](const smp::ImageSlot& s) {
    return std::ranges::equal(s.hash, hash) && s.pending && !s.permanent;
  });
}

}  // namespace

std::string slot_carries_text(const smp::ImageSlot& slot) {
  return fmt::format("slot {} carries {} ({}) [{}]", slot.slot, short_hash(slot.hash),
                     slot.version.empty() ? "(no version)" : slot.version, fmt::join(slot.flags(), " "));
}

void listen_to_half(EmberlokHandle& control, Half half, std::string_view label) {
  base::Clock& clock = control.clock();
  const auto start = clock.now();
  std::vector<uint8_t> heard;
  while (clock.now() - start < kListenFor) {
    auto message = control.bridge().read_message(kListenRead);
    if (!message) {
      base::debug(kLog, "{}: listening {} failed: {}", half_text(half), label, message.error().text());
      break;
    }
    // An empty message ends listening at once rather than waiting out the rest of the 2 s.
    if (message->empty()) break;
    heard.insert(heard.end(), message->begin(), message->end());
  }
  if (heard.empty()) {
    base::debug(kLog, "{}: nothing arrived {}", half_text(half), label);
    return;
  }
  std::string tail;
  // The start index keeps the last kListenTail bytes: 150 bytes heard start at 54, 40 bytes start
  // at 0. The min keeps the unsigned subtraction from wrapping, and bytes outside 0x20–0x7E show
  // as '.'.
  for (size_t i = heard.size() - std::min(heard.size(), kListenTail); i < heard.size(); ++i)
    tail.push_back(heard[i] >= 0x20 && heard[i] <= 0x7E ? static_cast<char>(heard[i]) : '.');
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  base::debug(kLog, "{}: {} bytes arrived {}, after {} ms, ending {}", half_text(half), heard.size(), label, ms,
              base::debug(tail));
}

std::expected<void, ErrorChain> mark_for_test(EmberlokHandle& control, EmberlokHandle& data, Half half,
                                              smp::SmpClient& client, std::span<const uint8_t> hash,
                                              uint16_t payload_limit, std::chrono::nanoseconds reply_timeout) {
  const auto h = half_text(half);
  log_mark_request(half, client, hash);

  const auto usual = client.timeout;
  // The reply wait is capped for this one request and restored straight after, whatever the
  // result. A 10 s timeout becomes 3 s; a 1 s timeout stays 1 s.
  client.timeout = std::min<std::chrono::milliseconds>(usual, kMarkReplyLimit);
  auto marked = smp::set_image_state(client, hash, false);
  client.timeout = usual;

  if (marked) return {};
  // A CBOR error counts as success: a reply came back but its listing could not be decoded, which
  // the log reads as the mark having gone through.
  if (marked.error().is<smp::SmpError::Cbor>()) {
    base::debug(kLog, "{}: the mark went through and its listing did not fit the board's buffer ({})", h,
                marked.error().text());
    return {};
  }
  // Only a timeout leads to the probe; any other error fails at once. The failure is built before
  // probing so that an unseen mark returns the mark's own error.
  const bool silent = marked.error().is<smp::SmpError::Timeout>();
  ErrorChain failure =
      context_over_value(std::move(marked).error(), fmt::format("Could not mark the {} half's new image for test", h));
  if (!silent) return std::unexpected(std::move(failure));

  base::debug(kLog, "{}: no reply to the mark, probing", h);
  log_status(control, half, "after the silent mark");
  listen_to_half(control, half, "with the link left alone");
  const uint8_t newline[] = {'\n'};
  auto resync = control.bridge().send_to_target(half_target(half), newline);
  // The target message goes out only after the newline was sent; a failure of either is logged and
  // the probe carries on.
  if (resync) resync = control.bridge().write_message(wired::target_message(half_target(half)));
  if (!resync) base::debug(kLog, "{}: could not send a resync newline: {}", h, resync.error().text());
  listen_to_half(control, half, "after the resync newline");
  // The fresh listing decides: without the mark in it, the timeout error stands.
  const bool landed = mark_shows(data, half, hash, payload_limit, reply_timeout);
  log_status(control, half, "after the probe");
  if (!landed) return std::unexpected(std::move(failure));
  base::debug(kLog, "{}: the mark landed without its reply; carrying on", h);
  return {};
}

}  // namespace dorn::update
