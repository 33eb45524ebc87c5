/*
 * Turns received 32-byte keyboard messages into typed values plus the replies that must be written
 * first, and builds outgoing messages for USB reports and Bluetooth writes. decode_message first
 * cuts the input to its payload extent by type: two bytes for the protocol version, everything for
 * the types in has_full_payload, and up to the first 0xFE for the rest. It then dispatches on the
 * type byte; the versioned types read their fields through Body, which bounds every read by both
 * the declared body length and the received size. The three encoders share encode_message's fixed
 * layout, and assemble_blob checks and joins a chunked record.
 */
#include "dorn/hid_proto/codec.h"

#include "base/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace dorn::hid_proto {
namespace {

// Ends the payload of every type not listed in has_full_payload.
constexpr uint8_t kTerminator = 0xFE;

// Neither reader checks bounds, so each caller checks the size first; for example, bytes 0x34 0x12
// read as 0x1234.
uint16_t le16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

using T = MessageType;

// Types whose payload is every byte after the type byte; the others stop at the first 0xFE.
bool has_full_payload(MessageType t) {
  // For these types 0xFE bytes are kept as data; any other type is cut at the first 0xFE after its
  // type byte.
  switch (t) {
    case T::BatteryTelemetry: case T::ChargeTelemetry: case T::TwoBlocks: case T::FixedReport: case T::RadioInfo:
    case T::HostSlot: case T::RecordChunk: case T::Value21: case T::ValueFF:
      return true;
    default:
      return false;
  }
}

// The body of a versioned message: body byte k is message byte 3 + k, present only inside the declared
// body length and inside what was received.
struct Body {
  std::span<const uint8_t> msg;
  size_t len;

  // Both limits apply: with a declared length of 28 and a 31-byte message, has(27, 2) is false
  // because 27 + 2 exceeds 28.
  bool has(size_t k, size_t width = 1) const { return k + width <= len && 3 + k + width <= msg.size(); }
  // at and u16 do no checking, so callers test has() first.
  uint8_t at(size_t k) const { return msg[3 + k]; }
  uint16_t u16(size_t k) const { return le16(msg, 3 + k); }
  // Gives nothing outside the body, so each field of a short body goes missing on its own.
  std::optional<uint8_t> byte(size_t k) const { return has(k) ? std::optional<uint8_t>(at(k)) : std::nullopt; }
};

// Any level above 100 counts as absent; for example, 101 gives nothing.
std::optional<uint8_t> level(std::optional<uint8_t> b) { return b && *b <= 100 ? b : std::nullopt; }
std::optional<BitPair> bit_pair(std::optional<uint8_t> b) {
  // 0xFF marks absence; otherwise only bits 0 and 1 are kept, so 0x03 gives both true.
  if (!b || *b == 0xFF) return std::nullopt;
  return BitPair{(*b & 1) != 0, (*b & 2) != 0};
}
// With last_named 3, the value 4 is carried with other set and 3 without it; 0xFF is absent.
std::optional<CodedByte> coded(std::optional<uint8_t> b, uint8_t last_named) {
  if (!b || *b == 0xFF) return std::nullopt;
  return CodedByte{*b, *b > last_named};
}
std::optional<uint16_t> nonzero16(const Body& body, size_t k) {
  if (!body.has(k, 2) || body.u16(k) == 0) return std::nullopt;
  return body.u16(k);
}
// 0x8000 is absent; any other value is read as two's complement, so 0xFFF6 gives -10.
std::optional<int16_t> signed16(const Body& body, size_t k) {
  if (!body.has(k, 2) || body.u16(k) == 0x8000) return std::nullopt;
  return static_cast<int16_t>(body.u16(k));
}
std::optional<uint16_t> minutes(const Body& body, size_t k) {
  if (!body.has(k, 2) || body.u16(k) >= 0xFFFE) return std::nullopt;
  return body.u16(k);
}

// Body bytes 0..2 and 3..5 describe the left and right halves as a level, a flags byte and a
// source byte.
BatteryTelemetry decode_battery(const Body& b) {
  BatteryTelemetry t;
  auto half = [&](size_t k, auto& lvl, auto& charging, auto& vbus, auto& source) {
    lvl = level(b.byte(k));
    // The flags byte counts only when bit 7 is set; otherwise charging and VBUS stay absent.
    if (auto flags = b.byte(k + 1); flags && (*flags & 0x80)) {
      charging = (*flags & 1) != 0;
      vbus = (*flags & 2) != 0;
    }
    if (auto s = b.byte(k + 2)) source = LinkSource::from_byte(*s);
  };
  half(0, t.left_level, t.left_charging, t.left_vbus, t.left_source);
  half(3, t.right_level, t.right_charging, t.right_vbus, t.right_source);
  t.bits_6 = bit_pair(b.byte(6));
  t.bits_7 = bit_pair(b.byte(7));
  t.bits_8 = bit_pair(b.byte(8));
  // Kept as raw whenever both bytes are inside the body.
  if (b.has(9, 2)) t.word_9 = b.u16(9);
  t.charge_limit_ma = nonzero16(b, 11);
  t.charge_current_ma = nonzero16(b, 13);
  t.charge_state = coded(b.byte(15), 3);
  // Needs all nine bytes 16..24: a state byte, six address bytes and two link bytes. Body byte 17
  // is message byte 20, hence the subspan offset 3 + 17.
  if (b.has(16, 9) && b.at(16) != 0xFF) {
    t.host_link = HostLink{b.at(16) == 1, address_text(b.msg.subspan(3 + 17).first<6>()), b.at(23), b.at(24)};
  }
  t.bits_25 = bit_pair(b.byte(25));
  // Only 0 and 1 give a value; any other byte leaves trrs absent.
  if (auto v = b.byte(26); v && *v <= 1) t.trrs = *v == 1;
  if (auto v = b.byte(27)) {
    // Body values 0 and 1 are swapped into mode_27, 2 stays 2, and any other value leaves it
    // absent.
    if (*v == 0) t.mode_27 = 1;
    else if (*v == 1) t.mode_27 = 0;
    else if (*v == 2) t.mode_27 = 2;
  }
  t.charger_stability = coded(b.byte(28), 2);
  return t;
}

// A half record whose fields start at body byte s (its source byte is s - 1).
HalfCharge decode_half_charge(const Body& b, size_t s) {
  HalfCharge h;
  if (auto src = b.byte(s - 1)) h.source = LinkSource::from_byte(*src);
  h.voltage_mv = nonzero16(b, s);
  h.current_ma = signed16(b, s + 2);
  h.temp_cdeg = signed16(b, s + 4);
  h.tte_min = minutes(b, s + 6);
  h.ttf_min = minutes(b, s + 8);
  if (auto f = b.byte(s + 10); f && *f != 0xFF) h.charger_flags = *f;
  // chg_sensor is set to 0 when its byte is missing or 0xFF, so it is present exactly when
  // chg_error is.
  if (auto e = b.byte(s + 11); e && *e != 0xFF) {
    h.chg_error = *e;
    auto sensor = b.byte(s + 12);
    h.chg_sensor = sensor && *sensor != 0xFF ? *sensor : 0;
  }
  return h;
}

// at is the message offset of the block's head byte and k is its body index. Bytes at..at+6 must
// have been received, the declared length must reach needed_len, and head bit 0 must be set.
std::optional<Block> decode_block(const Body& b, size_t at, size_t needed_len) {
  const size_t k = at - 3;
  if (b.len < needed_len || at + 6 >= b.msg.size() || !(b.at(k) & 1)) return std::nullopt;
  const uint8_t head = b.at(k);
  Block blk;
  // flag_c exists only when head bit 1 is set; its value comes from bit 2.
  if (head & 0x02) blk.flag_c = (head & 0x04) != 0;
  blk.flag_d = (head & 0x08) != 0;
  blk.word_a = b.u16(k + 1);
  blk.word_b = b.u16(k + 3);
  blk.bits = b.at(k + 5);
  if (b.at(k + 6) != 0xFF) blk.flag_e = (b.at(k + 6) & 1) != 0;
  return blk;
}

RadioInfo decode_radio(std::span<const uint8_t> m) {
  RadioInfo r;
  const uint8_t flags = m[2];
  if (flags & 0x01) {
    RadioLeft l;
    l.major = m[3];
    l.minor = m[4];
    l.revision = le16(m, 5);
    l.build = le32(m, 7);
    std::copy_n(m.begin() + 11, 8, l.hash.begin());
    l.confirmed = (flags & 0x02) != 0;
    r.left = l;
  }
  if (flags & 0x04) {
    RadioRight rt;
    std::copy_n(m.begin() + 19, 8, rt.tag.begin());
    rt.confirmed = (flags & 0x08) != 0;
    r.right = rt;
  }
  return r;
}

}  // namespace

Decoded decode_message(std::span<const uint8_t> bytes) {
  Decoded out;
  // Empty input gives no message and no answers.
  if (bytes.empty()) return out;
  const auto t = static_cast<MessageType>(bytes[0]);

  // Message cut to the payload extent (type byte included).
  std::span<const uint8_t> m = bytes;
  if (t == T::ProtocolVersion) {
    // Only the type and version bytes count; anything after them is ignored.
    m = bytes.first(std::min<size_t>(bytes.size(), 2));
  } else if (!has_full_payload(t)) {
    // The search begins after the type byte and keeps the whole input when no 0xFE is present; for
    // example, 05 02 FE 07 is cut to 05 02.
    auto end = std::find(bytes.begin() + 1, bytes.end(), kTerminator);
    m = bytes.first(static_cast<size_t>(end - bytes.begin()));
  }
  const size_t n = m.size();
  // Counts bytes of the cut message, with the type byte included.
  auto at_least = [&](size_t least) { return n >= least; };
  auto versioned_body = [&]() -> std::optional<Body> {
    // The declared length is taken as given; Body::has still bounds each field by the received
    // size.
    if (n < 2 || m[1] != 1 || n < 3) return std::nullopt;
    return Body{m, m[2]};
  };

  switch (t) {
    case T::Layout: {
      if (!at_least(2)) break;
      // The text is split at its first slash. Without a slash there is no message and none of the
      // two answers.
      std::string text = base::utf8_lossy(m.subspan(1));
      const auto slash = text.find('/');
      if (slash == std::string::npos) break;
      out.message = Layout{text.substr(0, slash), text.substr(slash + 1)};
      out.answers.push_back(Command::of(T::LayoutAnswer, std::vector<uint8_t>(6, 0)));
      out.answers.push_back(Command::of(T::ProtocolVersion));
      break;
    }
    case T::PairingCode:
      out.message = PairingCode{};
      // The message is reported even when short, but the echo of payload bytes 1..6 needs all
      // seven bytes.
      if (n >= 7) out.answers.push_back(Command::of(T::PairingEcho, std::vector<uint8_t>(m.begin() + 1, m.begin() + 7)));
      break;
    case T::Notice2: out.message = Notice2{}; break;
    case T::PairingFailed: out.message = PairingFailed{}; break;
    case T::Notice4: out.message = Notice4{}; break;
    case T::Layer:
      if (at_least(2)) out.message = Layer{m[1]};
      break;
    case T::KeyDown:
    case T::KeyUp:
      if (at_least(3)) out.message = Key{m[1], m[2], t == T::KeyDown};
      break;
    case T::SmartLayerToggle: out.message = SmartLayerToggle{}; break;
    case T::SmartLayerTrigger: out.message = SmartLayerTrigger{}; break;
    case T::BatteryTelemetry:
      if (auto body = versioned_body()) out.message = decode_battery(*body);
      break;
    case T::ChargeTelemetry:
      // The half records start at body bytes 1 and 15.
      if (auto body = versioned_body()) out.message = ChargeTelemetry{decode_half_charge(*body, 1), decode_half_charge(*body, 15)};
      break;
    case T::TwoBlocks:
      // The blocks start at message bytes 3 and 10 and need declared lengths of 7 and 14.
      if (auto body = versioned_body()) out.message = TwoBlocks{decode_block(*body, 3, 7), decode_block(*body, 10, 14)};
      break;
    case T::FixedReport:
      if (at_least(32)) {
        FixedReport f;
        std::copy_n(m.begin() + 1, 31, f.bytes.begin());
        // Unlike the versioned types, no sentinel applies here: any byte above 2 is carried as
        // other, 0xFF included.
        f.kind_4 = CodedByte{m[4], m[4] > 2};
        out.message = f;
      }
      break;
    case T::RadioInfo:
      if (n < 2) break;
      // A version other than 1 gives an empty RadioInfo; version 1 with fewer than 27 bytes gives
      // no message.
      if (m[1] != 1) out.message = RadioInfo{};
      else if (at_least(27)) out.message = decode_radio(m);
      break;
    case T::HostSlot:
      if (at_least(11)) {
        HostSlot h{m[1], m[2], (m[3] & 1) != 0, (m[3] & 2) != 0, m[4] == 1, std::nullopt};
        // Byte 4 at 0xFF means no address; otherwise bytes 5..10 hold it, which is why 11 bytes
        // are required.
        if (m[4] != 0xFF) h.address = address_text(m.subspan(5).first<6>());
        out.message = h;
      }
      break;
    case T::RecordChunk:
      // Bounding byte 7 by 24 keeps the data bytes 8..8+len inside the 32 bytes checked.
      if (at_least(32) && m[7] <= 24) {
        out.message = RecordChunk{m[1], m[2], le16(m, 3), le16(m, 5),
                                  std::vector<uint8_t>(m.begin() + 8, m.begin() + 8 + m[7])};
      }
      break;
    case T::Value21:
      if (at_least(2)) out.message = Value21{m[1]};
      break;
    // Both type bytes decode to the same ProtocolVersion message.
    case T::ProtocolVersionFD:
    case T::ProtocolVersion:
      if (at_least(2)) out.message = ProtocolVersion{m[1]};
      break;
    case T::ValueFF:
      if (at_least(2)) out.message = ValueFF{m[1]};
      break;
    default:
      break;
  }
  return out;
}

std::array<uint8_t, kMessageSize> encode_message(uint8_t type, std::span<const uint8_t> payload) {
  std::array<uint8_t, kMessageSize> msg{};
  msg[0] = type;
  // A payload longer than 31 bytes is truncated and the remainder stays zero.
  const size_t n = std::min(payload.size(), kMessageSize - 1);
  // The guard skips memcpy for an empty payload, whose data pointer may be null.
  if (n) std::memcpy(msg.data() + 1, payload.data(), n);
  return msg;
}

std::array<uint8_t, kReportSize> encode_report(uint8_t type, std::span<const uint8_t> payload) {
  std::array<uint8_t, kReportSize> report{};
  const auto msg = encode_message(type, payload);
  // Byte 0 keeps its zero as the report id.
  std::copy(msg.begin(), msg.end(), report.begin() + 1);
  return report;
}

std::vector<uint8_t> encode_ble(uint8_t type, std::span<const uint8_t> payload) {
  const auto msg = encode_message(type, payload);
  size_t len = msg.size();
  while (len > 1 && msg[len - 1] == 0) --len;
  return std::vector<uint8_t>(msg.begin(), msg.begin() + static_cast<std::ptrdiff_t>(len));
}

std::string address_text(std::span<const uint8_t, 6> b) {
  // Byte 5 is printed first and byte 0 last.
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", b[5], b[4], b[3], b[2], b[1], b[0]);
}

std::string version_text(unsigned major, unsigned minor, unsigned revision) {
  return fmt::format("{}.{}.{}", major, minor, revision);
}

std::vector<std::string_view> set_flag_names(uint8_t bits, std::span<const FlagName> table) {
  std::vector<std::string_view> names;
  for (const auto& f : table)
    if (f.mask & bits) names.push_back(f.name);
  return names;
}

std::optional<std::vector<uint8_t>> assemble_blob(std::span<const Chunk> chunks) {
  constexpr size_t kData = 24;
  if (chunks.empty()) return std::nullopt;
  const uint8_t total = chunks[0][31];
  const uint8_t id = chunks[0][29];
  // Needs ceil(total / 24) chunks and at least one, so total 0 still needs one. Total 50 needs 3
  // chunks; 72 data bytes are gathered and cut to 50.
  const size_t count = std::max<size_t>(1, (total + kData - 1) / kData);
  if (chunks.size() != count) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(count * kData);
  for (size_t i = 0; i < count; ++i) {
    const Chunk& c = chunks[i];
    // Chunks must be given in index order, each with status 0 and the same record id and total as
    // chunk 0.
    if (c[1] != 0 || c[30] != i || c[29] != id || c[31] != total) return std::nullopt;
    out.insert(out.end(), c.begin() + 4, c.begin() + 4 + kData);
  }
  out.resize(total);
  return out;
}

}  // namespace dorn::hid_proto
