// The upload of an image in chunks (image management, group 1, id 1).
//
// Each request carries the chunk at "off" and is filled up to the client's `request_limit`; the first
// one also names the image, its length and its SHA-256, so a board that already holds part of that
// image answers with a later "off" and the upload skips ahead. A request that gets no reply is sent
// again at half the size (never below the link's `mtu`, at most four times an upload): a route that
// drops large requests then carries smaller ones. A board that keeps answering without moving on
// ends the upload as stalled.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "base/sha256.h"
#include "dorn/smp/img.h"

namespace dorn::smp {

namespace {

constexpr std::string_view kLog = "dorn_smp::img";
constexpr std::string_view kTransferLog = "dorn_smp::client";  // how requests are sized and paced
constexpr uint8_t kIdUpload = 1;
constexpr size_t kLimitFloor = 64;   // DORN_REQUEST_LIMIT never takes a request below this
constexpr int kTimeoutRetries = 4;   // unanswered chunks tried again per upload
constexpr int kStallReplies = 3;     // replies in a row that may leave the offset where it was

using PaceMs = std::chrono::duration<uint64_t, std::milli>;

// A number from the environment: decimal digits, optionally after one "+". Anything else (unset,
// empty, a sign alone, a minus, any other character, more than 64 bits) is no number.
std::optional<uint64_t> env_number(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return std::nullopt;
  std::string_view text(raw);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// What the first request adds before its data.
struct Announce {
  uint32_t image;
  uint64_t len;
  std::array<uint8_t, 32> sha;
};

std::vector<uint8_t> chunk_request(uint64_t off, std::span<const uint8_t> data, const Announce& announce) {
  cbor::Bytes bytes(data.begin(), data.end());
  if (off != 0) return cbor::encode(cbor::Map{{cbor::Value::text("off"), off}, {cbor::Value::text("data"), std::move(bytes)}});
  return cbor::encode(cbor::Map{{cbor::Value::text("off"), off},
                                {cbor::Value::text("image"), uint64_t{announce.image}},
                                {cbor::Value::text("len"), announce.len},
                                {cbor::Value::text("sha"), cbor::Bytes(announce.sha.begin(), announce.sha.end())},
                                {cbor::Value::text("data"), std::move(bytes)}});
}

// Bytes of the head in front of a byte string of `n` bytes.
size_t string_head_size(uint64_t n) {
  return n < 24 ? 1 : n <= 0xFF ? 2 : n <= 0xFFFF ? 3 : n <= 0xFFFFFFFF ? 5 : 9;
}

// The largest chunk whose whole request (header and map) fits `limit`; `empty` is the map's length
// with no data, `left` the bytes still to send. 0 when not even one byte fits.
size_t chunk_size(size_t limit, size_t empty, uint64_t left) {
  const auto request_size = [&](size_t n) { return kHeaderSize + empty - string_head_size(0) + string_head_size(n) + n; };
  if (limit < empty + kHeaderSize) return 0;
  auto size = static_cast<size_t>(std::min<uint64_t>(limit - kHeaderSize - empty, left));
  while (size > 0 && request_size(size) > limit) {
    const size_t excess = request_size(size) - limit;
    size = excess >= size ? 0 : size - excess;
  }
  return size;
}

// The reply's "off" when it is a 32-bit offset.
std::optional<uint64_t> reply_offset(const cbor::Value& reply) {
  const auto* off = reply.find("off");
  const auto* n = off ? off->get<uint64_t>() : nullptr;
  if (!n || *n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return *n;
}

// Where the board wants the upload to go on after taking a chunk of `size` bytes at `offset`.
std::expected<uint64_t, SmpError> next_offset(const cbor::Value& reply, uint64_t offset, size_t size, uint64_t total) {
  uint64_t next = 0;
  if (const auto off = reply_offset(reply)) {
    next = *off;
    if (next > total) return std::unexpected(SmpError::BadOffset{static_cast<uint32_t>(next), static_cast<uint32_t>(total)});
    if (next < offset)
      base::warn(kLog, "the device sent the upload back from {} to {}", offset, next);
    else if (next < offset + size)
      base::debug(kLog, "the device took {} of {} bytes at {}", next - offset, size, offset);
  } else {
    base::warn(kLog, "the device did not report an offset; assuming it took all {} bytes", size);
    next = std::min(offset + size, total);
  }
  if (next > offset + size)
    base::info(kTransferLog, "the board already holds this image up to byte {} of {}; skipping ahead from {}", next,
               total, offset);
  return next;
}

// Reads DORN_REQUEST_LIMIT into the client: it may only lower the limit, and not below the floor.
void cap_request_limit(SmpClient& client) {
  const auto cap = env_number("DORN_REQUEST_LIMIT");
  if (!cap || *cap == 0) return;
  const size_t limit = std::max<uint64_t>(kLimitFloor, std::min<uint64_t>(client.request_limit, *cap));
  if (limit == client.request_limit) return;
  client.request_limit = limit;
  base::debug(kTransferLog, "request limit capped to {} bytes", limit);
}

}  // namespace

std::expected<void, SmpError> upload_image(SmpClient& client, uint32_t image, std::span<const uint8_t> bytes,
                                           const UploadProgressFn& progress) {
  const auto report = [&](UploadProgress p) {
    if (progress) progress(p);
  };
  // The first request announces the length in 32 bits.
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) return std::unexpected(SmpError::ImageTooLarge{bytes.size()});
  if (bytes.empty()) return std::unexpected(SmpError::EmptyImage{});
  const uint64_t total = bytes.size();
  const Announce announce{image, total, base::sha256(bytes)};

  // Some routes to a board lose requests that come too fast or too large; the environment can slow
  // the upload down and shrink its requests.
  PaceMs pace{0};
  if (const auto ms = env_number("DORN_UPLOAD_PACE_MS"); ms && *ms != 0) {
    pace = PaceMs(*ms);
    base::debug(kTransferLog, "pacing uploads by {} ms", *ms);
  }
  cap_request_limit(client);

  report({UploadProgress::Phase::Writing, 0, total});
  uint64_t offset = 0;
  int timeouts = 0;
  int stalls = 0;
  while (offset < total) {
    const size_t limit = client.request_limit;
    const size_t size = chunk_size(limit, chunk_request(offset, {}, announce).size(), total - offset);
    if (size == 0) return std::unexpected(SmpError::ChunkTooSmall{limit});
    const auto chunk = bytes.subspan(static_cast<size_t>(offset), size);

    auto payload = client.request(SmpOp::Write, kGroupImage, kIdUpload, chunk_request(offset, chunk, announce));
    if (!payload && payload.error().is<SmpError::Timeout>() && client.mtu < client.request_limit &&
        timeouts < kTimeoutRetries) {
      client.request_limit = std::max(client.mtu, client.request_limit / 2);
      base::warn(kTransferLog, "no reply to a {}-byte chunk in {}; trying {} bytes per request", size,
                 base::debug(client.timeout), client.request_limit);
      ++timeouts;
      continue;
    }
    if (!payload) return std::unexpected(std::move(payload).error());
    auto reply = decode_reply(*payload);
    if (!reply) return std::unexpected(std::move(reply).error());
    if (auto checked = check_reply_rc(*reply, kGroupImage); !checked) return std::unexpected(std::move(checked).error());

    auto next = next_offset(*reply, offset, size, total);
    if (!next) return std::unexpected(std::move(next).error());
    stalls = *next > offset ? 0 : stalls + 1;
    if (stalls > kStallReplies) return std::unexpected(SmpError::Stalled{static_cast<uint32_t>(offset)});
    offset = *next;
    report({UploadProgress::Phase::Writing, offset, total});
    if (pace.count() != 0) client.clock().sleep_until(base::deadline_after(client.clock().now(), pace));
  }
  report({UploadProgress::Phase::Complete, 0, 0});
  return {};
}

}  // namespace dorn::smp
