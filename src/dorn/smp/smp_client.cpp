/*
 * Frames SMP requests, sends them through a transport in MTU-sized pieces, and gathers received
 * bytes until a whole frame with the request's sequence number arrives, all within the client's
 * timeout. The client keeps state across calls: `seq` advances once per request, `rx` buffers
 * incoming bytes and is emptied at the start of each request, and `mtu` and `request_limit` both
 * start at the transport's MTU. Callers then decode the reply with `decode_reply` and check it
 * with `check_reply_rc`, which turns a nonzero code into a `Remote` error whose text comes from
 * per-group tables.
 */
#include "dorn/smp/smp_client.h"

#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/format.h"
#include "base/log.h"

namespace dorn::smp {

namespace {

constexpr std::string_view kLog = "dorn_smp::client";

// Read maps to ReadRsp and Write to WriteRsp; any other op maps to itself.
SmpOp reply_op(SmpOp op) { return op == SmpOp::Read ? SmpOp::ReadRsp : op == SmpOp::Write ? SmpOp::WriteRsp : op; }

std::string_view generic_meaning(int64_t rc) {
  static constexpr std::array<std::string_view, 13> kTexts = {
      "unknown error",  "out of memory",   "invalid argument", "timeout",        "no entry",
      "bad state",      "response too long", "command not supported", "corrupt", "busy",
      "access denied",  "protocol version too old", "protocol version too new"};
  // Codes 1 to 13 index the table at rc-1, so rc 3 gives "timeout". Zero, negative codes and codes
  // above 13 fall through.
  return rc >= 1 && rc <= 13 ? kTexts[static_cast<size_t>(rc - 1)] : "unrecognised error";
}

std::string_view image_meaning(int64_t rc) {
  switch (rc) {
    case 1: return "flash configuration query failed";
    case 2: return "no free slot";
    case 3: return "flash area open failed";
    case 6: return "invalid slot";
    case 8: return "image header is not MCUboot's";
    case 9: return "image too large for the slot";
    case 13: return "image already pending";
    case 24: return "image is not confirmable";
    // Codes not listed here share one text.
    default: return "group-specific error";
  }
}

std::string_view session_meaning(int64_t rc) {
  static constexpr std::array<std::string_view, 17> kTexts = {
      "the left half's battery is too low to update",
      "the right half's battery is too low to update",
      "the left half is holding its restart until it has charge",
      "the right half is holding its restart until it has charge",
      "another update is already running on this keyboard",
      "another program is already updating the right half",
      "the left half is busy with its own update",
      "the halves' radio link could not keep up",
      "the right half could not be reached",
      "the request was too large for the route to the right half",
      "no update session is open",
      "that image is not part of the update that was declared",
      "the right half has to be updated first",
      "the update session timed out",
      "this update is already installed",
      "another program has an update session open",
      "the update this host declared was unusable"};
  // Codes 1 to 17 index the table at rc-1; any other code, zero included, gets the fallback text.
  return rc >= 1 && rc <= 17 ? kTexts[static_cast<size_t>(rc - 1)] : "an unrecognised reason";
}

std::string_view group_meaning(uint16_t group, int64_t rc) {
  if (group == 66) return session_meaning(rc);
  if (group == 1) return image_meaning(rc);
  // Groups without a table of their own get a fixed text rather than the generic table.
  return "group-specific error";
}

}  // namespace

std::string_view op_name(uint8_t op) {
  switch (op) {
    case 0: return "Read";
    case 1: return "ReadRsp";
    case 2: return "Write";
    case 3: return "WriteRsp";
    default: return "?";
  }
}

SmpClient::SmpClient(std::unique_ptr<SmpTransport> t, base::Clock& clock, std::chrono::milliseconds limit)
    : timeout(limit), transport(std::move(t)), clock_(&clock) {
  mtu = transport->mtu();
  // The request limit starts equal to the MTU.
  request_limit = mtu;
}

std::expected<std::vector<uint8_t>, SmpError> SmpClient::request(SmpOp op, uint8_t group, uint8_t id,
                                                                   std::span<const uint8_t> payload) {
  // `seq` is eight bits wide, so it wraps after 255 back to 0.
  const uint8_t number = seq++;  // used up even by a request refused below
  // The header's length field has only 16 bits.
  if (payload.size() > std::numeric_limits<uint16_t>::max()) return std::unexpected(SmpError::PayloadTooLong{payload.size()});
  std::vector<uint8_t> frame;
  frame.reserve(kHeaderSize + payload.size());
  // The header is 8 bytes: the op in the low bits with 0x08 set above them, zero flags, the
  // big-endian payload length, the group (its high byte 0), the sequence number and the id. A read
  // of `{}` in group 1 is 08 00 00 01 00 01 seq 00.
  frame.insert(frame.end(), {static_cast<uint8_t>(std::to_underlying(op) + 0x08), 0, static_cast<uint8_t>(payload.size() >> 8),
                             static_cast<uint8_t>(payload.size()), 0, group, number, id});
  frame.insert(frame.end(), payload.begin(), payload.end());
  // Stale bytes are dropped so that a piece of an old reply cannot be read as this reply's header.
  if (!rx.empty()) {
    base::debug(kLog, "dropping {} bytes left over from an earlier request", rx.size());
    rx.clear();
  }
  base::trace(kLog, "--> {}", base::hex_text(frame));
  // With an MTU of 0 the sending loop below would never advance.
  if (mtu == 0) return std::unexpected(SmpError::MtuTooSmall{0});
  // A 300-byte frame with an MTU of 244 goes out as 244 bytes, then 56.
  for (size_t at = 0; at < frame.size(); at += mtu) {
    const auto piece = std::span<const uint8_t>(frame).subspan(at, std::min(mtu, frame.size() - at));
    if (auto sent = transport->send(piece); !sent) return std::unexpected(SmpError(std::move(sent).error()));
  }

  // The deadline is set once after sending, so replies that get skipped use up the same time
  // budget.
  const auto deadline = base::deadline_after(clock_->now(), timeout);
  const SmpCommand expected{group, id};
  for (;;) {
    if (rx.size() >= kHeaderSize) {
      const uint8_t got_op = rx[0] & 0x07;
      // An op above 3 is not a reply op; the request fails at once instead of searching for the
      // next frame.
      if (got_op > 3) return std::unexpected(SmpError::BadOp{got_op});
      // The frame length is the 8 header bytes plus the big-endian payload length in bytes 2 and
      // 3.
      const size_t length = kHeaderSize + ((size_t{rx[2]} << 8) | rx[3]);
      if (rx.size() >= length) {
        const auto header = std::span<const uint8_t>(rx).first(kHeaderSize);
        std::vector<uint8_t> reply(rx.begin() + kHeaderSize, rx.begin() + static_cast<std::ptrdiff_t>(length));
        base::trace(kLog, "<-- {} {}", base::hex_text(header), base::hex_text(reply));
        const SmpCommand got{static_cast<uint16_t>((rx[4] << 8) | rx[5]), rx[7]};
        const uint8_t got_seq = rx[6];
        // The frame is taken out of the buffer before it is checked, so a skipped frame never
        // blocks the one behind it.
        rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(length));
        // A frame with another sequence number, such as a late reply to an earlier request that
        // timed out, is skipped.
        if (got_seq != number) {
          base::debug(kLog, "ignoring a reply for seq {} (waiting on {})", got_seq, number);
          continue;
        }
        // A wrong group or id with the right sequence number is an error, while a wrong op is only
        // logged.
        if (got != expected) return std::unexpected(SmpError::Mismatch{expected, got});
        if (got_op != std::to_underlying(reply_op(op)))
          base::debug(kLog, "reply op {}, expected {}", op_name(got_op), op_name(std::to_underlying(reply_op(op))));
        return reply;
      }
    }
    const auto now = clock_->now();
    if (now >= deadline) return std::unexpected(SmpError::Timeout{timeout});
    // Rounding up keeps a wait of under a millisecond from becoming a zero wait.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    auto bytes = transport->recv(left);
    if (!bytes) return std::unexpected(SmpError(std::move(bytes).error()));
    // A receive that ends with no bytes counts as the request's timeout.
    if (!*bytes) return std::unexpected(SmpError::Timeout{timeout});
    rx.insert(rx.end(), (*bytes)->begin(), (*bytes)->end());
  }
}

std::expected<cbor::Value, SmpError> decode_reply(std::span<const uint8_t> payload) {
  auto value = cbor::decode(payload);
  if (!value) return std::unexpected(SmpError::Cbor{std::move(value).error()});
  return std::move(*value);
}

std::expected<void, SmpError> check_reply_rc(const cbor::Value& reply, uint16_t default_group) {
  // A reply that is not a map has no code to check.
  if (!reply.get<cbor::Map>()) return {};
  if (const auto* err = reply.find("err"); err && err->get<cbor::Map>()) {
    // An "rc" that is missing or does not fit int64_t reads as 0, which passes.
    const int64_t rc = err->find("rc") ? err->find("rc")->as_int().value_or(0) : 0;
    uint16_t group = default_group;
    if (const auto* g = err->find("group")) {
      // The group in "err" replaces the default only when it lies within 0 to 65535.
      if (auto n = g->as_int(); n && *n >= 0 && *n <= 0xFFFF) group = static_cast<uint16_t>(*n);
    }
    if (rc != 0) return std::unexpected(SmpError::Remote{group, std::string(group_meaning(group, rc)), rc});
  }
  if (const auto* rc = reply.find("rc")) {
    // The session group's refusals come as a bare "rc" too, and mean what its error group says.
    if (auto n = rc->as_int(); n && *n != 0) {
      // A bare "rc" always carries the default group: under 66 it gets the session's meaning,
      // under any other group the generic one.
      const auto meaning = default_group == 66 ? session_meaning(*n) : generic_meaning(*n);
      return std::unexpected(SmpError::Remote{default_group, std::string(meaning), *n});
    }
  }
  return {};
}

}  // namespace dorn::smp
