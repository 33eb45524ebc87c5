// Image state, reset and the update session. The upload is in upload.cpp.
#include "dorn/smp/img.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/log.h"

namespace dorn::smp {

namespace {

constexpr std::string_view kLog = "dorn_smp::img";
constexpr std::string_view kResetLog = "dorn_smp::client";  // the reset's outcome is the client's to tell

constexpr uint8_t kIdImageState = 0;
constexpr uint8_t kIdReset = 5;
constexpr uint8_t kIdDeclare = 0;
constexpr uint8_t kIdClose = 2;

// The CBOR break byte, which ends an indefinite-length container.
constexpr uint8_t kBreak = 0xFF;
// Head of a CBOR text string shorter than 24 bytes: the length goes in the low bits, so "version"
// (7 bytes) starts with 0x67.
constexpr uint8_t kTextHead = 0x60;
constexpr std::array<std::string_view, 9> kEntryKeys = {"image",   "slot",      "version", "hash",     "bootable",
                                                        "pending", "confirmed", "active",  "permanent"};

constexpr std::array<uint8_t, 1> kEmptyMap = {0xA0};  // {}

// These readers give the fallback when the key is missing or its value has another type; `u32_at`
// also gives nothing for a negative number or one above 2^32-1.
std::string text_or_empty(const cbor::Value& map, std::string_view key) {
  const auto* v = map.find(key);
  const auto* s = v ? v->get<std::string>() : nullptr;
  return s ? *s : std::string();
}

std::optional<std::vector<uint8_t>> bytes_at(const cbor::Value& map, std::string_view key) {
  const auto* v = map.find(key);
  const auto* b = v ? v->get<cbor::Bytes>() : nullptr;
  if (!b) return std::nullopt;
  return *b;
}

std::optional<uint32_t> u32_at(const cbor::Value& map, std::string_view key) {
  const auto* v = map.find(key);
  const auto* n = v ? v->get<uint64_t>() : nullptr;
  if (!n || *n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

bool bool_or(const cbor::Value& map, std::string_view key, bool fallback) {
  const auto* v = map.find(key);
  const auto* b = v ? v->get<bool>() : nullptr;
  return b ? *b : fallback;
}

// An entry that is not a map reads as a slot of all defaults, so the listing keeps one slot per
// entry.
ImageSlot read_slot(const cbor::Value& entry) {
  ImageSlot slot;
  if (!entry.get<cbor::Map>()) return slot;
  slot.version = text_or_empty(entry, "version");
  slot.hash = bytes_at(entry, "hash").value_or(std::vector<uint8_t>{});
  slot.image = u32_at(entry, "image");
  slot.slot = u32_at(entry, "slot").value_or(0);
  slot.bootable = bool_or(entry, "bootable", false);
  slot.pending = bool_or(entry, "pending", false);
  slot.confirmed = bool_or(entry, "confirmed", false);
  slot.active = bool_or(entry, "active", false);
  slot.permanent = bool_or(entry, "permanent", false);
  return slot;
}

// A board whose listing outgrows its buffer cuts it off and closes the open containers with break
// bytes. When the cut falls right after an entry's key, dropping that key leaves a whole listing.
std::optional<std::vector<uint8_t>> mend_cut_listing(std::span<const uint8_t> payload) {
  // Counts the trailing 0xFF bytes; with none, the board did not close a cut listing this way and
  // there is nothing to mend.
  const auto body_end = std::find_if(payload.rbegin(), payload.rend(), [](uint8_t b) { return b != kBreak; });
  const auto breaks = static_cast<size_t>(body_end - payload.rbegin());
  if (breaks == 0) return std::nullopt;
  const auto body = payload.first(payload.size() - breaks);
  // A body of four bytes or fewer is too short to hold a listing worth mending.
  if (body.size() <= 4) return std::nullopt;
  for (std::string_view key : kEntryKeys) {
    const size_t cut = key.size() + 1;
    if (body.size() < cut) continue;
    const auto tail = body.last(cut);
    // Only a whole key right at the end of the body matches. For "hash" the tail must be 0x64 'h'
    // 'a' 's' 'h'; those 5 bytes are dropped and the same count of breaks is put back.
    if (tail[0] != static_cast<uint8_t>(kTextHead + key.size()) || !std::equal(key.begin(), key.end(), tail.begin() + 1)) continue;
    std::vector<uint8_t> mended(body.begin(), body.end() - static_cast<std::ptrdiff_t>(cut));
    mended.insert(mended.end(), breaks, kBreak);
    return mended;
  }
  return std::nullopt;
}

// The payload is decoded as sent first; mending is tried only when that fails. If mending does not
// apply, the first decode error is returned, otherwise the mended decode's result.
std::expected<cbor::Value, SmpError> decode_listing(std::span<const uint8_t> payload) {
  auto reply = decode_reply(payload);
  if (reply) return reply;
  auto mended = mend_cut_listing(payload);
  if (!mended) return reply;
  base::debug(kLog, "the board's listing was cut short at {} bytes; read what is there", payload.size());
  return decode_reply(*mended);
}

// Session commands are writes to group 67; their replies are read as a declare reply, whose error
// codes belong to group 66.
std::expected<DeclareReply, SmpError> session_request(SmpClient& client, uint8_t id, std::span<const uint8_t> request) {
  auto payload = client.request(SmpOp::Write, kGroupSession, id, request);
  if (!payload) return std::unexpected(std::move(payload).error());
  return read_declare_reply(*payload);
}

}  // namespace

// The order of the list below fixes the order of the words.
std::vector<std::string_view> ImageSlot::flags() const {
  std::vector<std::string_view> words;
  for (auto [set, word] : {std::pair{active, "active"}, {confirmed, "confirmed"}, {pending, "pending"},
                           {permanent, "permanent"}, {bootable, "bootable"}})
    if (set) words.emplace_back(word);
  return words;
}

std::expected<std::vector<ImageSlot>, SmpError> read_image_listing(std::span<const uint8_t> payload) {
  auto reply = decode_listing(payload);
  if (!reply) return std::unexpected(std::move(reply).error());
  // A refusal is reported before the "images" array is looked for, so a refused request never
  // shows up as `Malformed`.
  if (auto checked = check_reply_rc(*reply, kGroupImage); !checked) return std::unexpected(std::move(checked).error());
  const auto* images = reply->find("images");
  const auto* entries = images ? images->get<cbor::Array>() : nullptr;
  if (!entries) return std::unexpected(SmpError::Malformed{R"(no "images" array in the image state)"});
  std::vector<ImageSlot> slots;
  slots.reserve(entries->size());
  for (const auto& entry : *entries) slots.push_back(read_slot(entry));
  return slots;
}

std::expected<std::vector<ImageSlot>, SmpError> read_image_state(SmpClient& client) {
  // Reading the state takes an empty map as its payload.
  auto payload = client.request(SmpOp::Read, kGroupImage, kIdImageState, kEmptyMap);
  if (!payload) return std::unexpected(std::move(payload).error());
  return read_image_listing(*payload);
}

std::expected<std::vector<ImageSlot>, SmpError> set_image_state(SmpClient& client, std::span<const uint8_t> hash,
                                                                bool confirm) {
  // The keys go out in the order "hash", then "confirm".
  const cbor::Value map = cbor::Map{{cbor::Value::text("hash"), cbor::Bytes(hash.begin(), hash.end())},
                                    {cbor::Value::text("confirm"), confirm}};
  auto payload = client.request(SmpOp::Write, kGroupImage, kIdImageState, cbor::encode(map));
  if (!payload) return std::unexpected(std::move(payload).error());
  return read_image_listing(*payload);
}

std::expected<void, SmpError> reset_board(SmpClient& client) {
  auto payload = client.request(SmpOp::Write, kGroupOs, kIdReset, kEmptyMap);
  if (!payload) {
    // Only a timeout counts as success, since the board may restart before it answers; every other
    // failure is passed on.
    if (!payload.error().is<SmpError::Timeout>()) return std::unexpected(std::move(payload).error());
    base::info(kResetLog, "no reply to the reset; the board rebooted first");
    return {};
  }
  auto reply = decode_reply(*payload);
  if (!reply) return std::unexpected(std::move(reply).error());
  // A reply that does come is checked under group 0, so a bare "rc" gets the generic meaning.
  return check_reply_rc(*reply, kGroupOs);
}

std::vector<uint8_t> encode_declare(const DeclareRequest& request) {
  cbor::Map map = {{cbor::Value::text("lslot"), cbor::Bytes(request.lslot)},
                   {cbor::Value::text("lup"), cbor::Bytes(request.lup)},
                   {cbor::Value::text("rslot"), cbor::Bytes(request.rslot)},
                   {cbor::Value::text("rup"), cbor::Bytes(request.rup)},
                   {cbor::Value::text("ver"), cbor::Value::text(request.ver)}};
  // "redo" is written only when set; a false `redo` leaves the key out.
  if (request.redo) map.emplace_back(cbor::Value::text("redo"), true);
  return cbor::encode(map);
}

std::expected<DeclareReply, SmpError> read_declare_reply(std::span<const uint8_t> payload) {
  auto reply = decode_reply(payload);
  if (!reply) return std::unexpected(std::move(reply).error());
  // Checking under group 66 gives a bare "rc" the session's meaning.
  if (auto checked = check_reply_rc(*reply, kGroupSessionErrors); !checked)
    return std::unexpected(std::move(checked).error());
  DeclareReply out;
  out.ver = text_or_empty(*reply, "ver");
  out.lhash = bytes_at(*reply, "lhash").value_or(std::vector<uint8_t>{});
  out.rtag = bytes_at(*reply, "rtag");
  if (const auto* next = reply->find("next")) {
    // Steps past the last one this host knows read as that last one; the number as sent stays beside.
    if (const auto* n = next->get<uint64_t>()) {
      // 0 to 3 are kept, 4 up to 2^32-1 read as 4, and anything larger reads as 0. For example 7
      // gives `next` 4 with `next_raw` 7, and 2^32 gives 0 for both.
      out.next = *n <= 3 ? static_cast<uint8_t>(*n) : *n <= std::numeric_limits<uint32_t>::max() ? 4 : 0;
      out.next_raw = static_cast<uint32_t>(*n);
    } else if (const auto* neg = next->get<cbor::Negative>()) {
      // For -1 (n = 0), `next_raw` is 0xFFFFFFFF, while `next` stays 0.
      out.next_raw = static_cast<uint32_t>(~neg->n);  // -1 - n in two's complement
    }
  }
  // A missing or out-of-range "id" or "ttl" reads as 0.
  out.id = u32_at(*reply, "id").value_or(0);
  out.ttl = u32_at(*reply, "ttl").value_or(0);
  out.open = bool_or(*reply, "open", false);
  out.ldone = bool_or(*reply, "ldone", false);
  out.rdone = bool_or(*reply, "rdone", false);
  out.rseen = bool_or(*reply, "rseen", false);
  // Unlike the other flags, a missing "guard" reads as true.
  out.guard = bool_or(*reply, "guard", true);
  return out;
}

std::expected<DeclareReply, SmpError> declare_update(SmpClient& client, const DeclareRequest& request) {
  return session_request(client, kIdDeclare, encode_declare(request));
}

std::expected<DeclareReply, SmpError> close_update(SmpClient& client, uint32_t id) {
  // The session id goes out as an unsigned integer.
  return session_request(client, kIdClose, cbor::encode(cbor::Map{{cbor::Value::text("id"), uint64_t{id}}}));
}

}  // namespace dorn::smp
