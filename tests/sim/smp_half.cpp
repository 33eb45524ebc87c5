/*
 * Plays the device end of the SMP serial console. receive splits the host's bytes into lines,
 * gathers the base64 text of one frame from its first line and any continuation lines, and checks
 * the frame's length and CRC before keeping it. answers then asks either the attached board or the
 * built-in server in answer for the replies, and emit turns each reply into lines through encode.
 * While asleep, checked frames wait in pending_ until a lone newline arrives. The gathered text
 * stays in text_ between calls, so one frame may span several receive calls.
 */
#include "sim/smp_half.h"

#include "sim/smp_board.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include <utility>

namespace sim {
namespace {

using nlohmann::json;

// Appends v most significant byte first, which is how the framing's length and CRC and the SMP
// header's length and group are written.
void put_be16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

std::optional<Bytes> from_base64(const std::string& text) {
  // Sizes the buffer at three bytes per four characters plus slack, then trims it to the decoded
  // length; any character outside the standard alphabet makes the decode fail and yields nothing.
  Bytes out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string to_base64(std::span<const uint8_t> bytes) {
  // The buffer holds the padded encoding plus one byte for what bin2base64 writes at its end.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

}  // namespace

uint16_t crc16_xmodem_bitwise(std::span<const uint8_t> bytes) {
  uint16_t crc = 0;
  for (uint8_t b : bytes) {
    // Each byte is folded into the high half before eight MSB-first shifts with polynomial 0x1021
    // from a zero start, as CRC-16/XMODEM is defined.
    crc ^= static_cast<uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

Bytes SmpHalf::smp_frame(uint8_t op, uint16_t group, uint8_t seq, uint8_t id, const Bytes& cbor) {
  // Byte 0 is the op with bit 3 set for version 2 and byte 1 the flags, left zero; then come
  // payload length, group, sequence and id, making an 8-byte header before the CBOR.
  Bytes f{static_cast<uint8_t>(op | 0x08), 0};
  put_be16(f, static_cast<uint16_t>(cbor.size()));
  put_be16(f, group);
  f.push_back(seq);
  f.push_back(id);
  f.insert(f.end(), cbor.begin(), cbor.end());
  return f;
}

Bytes SmpHalf::encode(std::span<const uint8_t> frame, bool break_crc) const {
  Bytes body;
  // The length counts the frame plus its two CRC bytes: an 8-byte frame gives 10 here, a 12-byte
  // body and 16 base64 characters.
  put_be16(body, static_cast<uint16_t>(frame.size() + 2));
  body.insert(body.end(), frame.begin(), frame.end());
  // break_crc flips the low bit of both CRC bytes, so the frame arrives whole but fails the check.
  put_be16(body, static_cast<uint16_t>(crc16_xmodem_bitwise(frame) ^ (break_crc ? 0x0101 : 0)));
  const std::string text = to_base64(body);
  Bytes out;
  // The base64 text is cut every line_chars characters; the first piece is marked 06 09 and each
  // later piece 04 14.
  for (size_t at = 0; at < text.size(); at += line_chars) {
    out.insert(out.end(), at == 0 ? std::initializer_list<uint8_t>{0x06, 0x09} : std::initializer_list<uint8_t>{0x04, 0x14});
    const std::string piece = text.substr(at, line_chars);
    out.insert(out.end(), piece.begin(), piece.end());
    if (crlf) out.push_back('\r');
    out.push_back('\n');
  }
  return out;
}

Bytes SmpHalf::emit(const Bytes& reply) {
  Bytes out;
  // While copies remain, each reply goes out twice, the broken copy first, and the count drops by
  // one per reply.
  if (bad_crc_copies > 0) {
    --bad_crc_copies;
    out = encode(reply, true);
  }
  const Bytes good = encode(reply);
  out.insert(out.end(), good.begin(), good.end());
  return out;
}

Bytes SmpHalf::receive(std::span<const uint8_t> bytes) {
  // A transmission of just a newline never carries a frame; if the half was asleep, it answers the
  // parked requests in arrival order.
  if (bytes.size() == 1 && bytes[0] == '\n') {
    ++newlines;
    Bytes out;
    if (asleep) {
      asleep = false;
      for (const auto& r : std::exchange(pending_, {}))
        for (const auto& reply : answers(r)) {
          const Bytes lines = emit(reply);
          out.insert(out.end(), lines.begin(), lines.end());
        }
    }
    return out;
  }
  Bytes out;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = at;
    while (end < bytes.size() && bytes[end] != '\n') ++end;
    std::string line(bytes.begin() + static_cast<ptrdiff_t>(at), bytes.begin() + static_cast<ptrdiff_t>(end));
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Lines without a two-byte marker, and continuation lines with no frame started, are skipped;
    // a new first line drops any text already gathered.
    if (line.size() < 2) continue;
    if (line[0] == 0x06 && line[1] == 0x09)
      text_ = line.substr(2);
    else if (line[0] == 0x04 && line[1] == 0x14 && !text_.empty())
      text_ += line.substr(2);
    else
      continue;
    // Decoding waits for whole four-character groups, so a line cut mid-group waits for the next
    // line.
    if (text_.size() % 4 != 0) continue;
    auto body = from_base64(text_);
    // On a failed decode or a too-short body, the gathered text is kept for later lines.
    if (!body || body->size() < 4) continue;
    const size_t len = (size_t{(*body)[0]} << 8) | (*body)[1];
    if (body->size() < len + 2) continue;  // more lines to come
    text_.clear();
    // A body longer than its length field announces is dropped; its text is already cleared.
    if (body->size() != len + 2) continue;
    // The frame is the body without its 2-byte length and 2-byte CRC: length 10 in a 12-byte body
    // leaves 8 bytes.
    const Bytes frame(body->begin() + 2, body->end() - 2);
    const uint16_t crc = static_cast<uint16_t>(((*body)[body->size() - 2] << 8) | body->back());
    if (crc != crc16_xmodem_bitwise(frame)) continue;
    // Every frame that passes the CRC is logged, even while asleep.
    requests.push_back(frame);
    if (asleep) {
      pending_.push_back(frame);
      continue;
    }
    for (const auto& reply : answers(frame)) {
      const Bytes lines = emit(reply);
      out.insert(out.end(), lines.begin(), lines.end());
    }
  }
  return out;
}

// The frames that answer one request: the attached board's (its chunks put back together and cut
// at each header's length), or the built-in server's.
std::vector<Bytes> SmpHalf::answers(const Bytes& request) {
  if (!board) {
    if (auto reply = answer(request)) return {*reply};
    return {};
  }
  Bytes all;
  for (const auto& chunk : board->exchange(request)) all.insert(all.end(), chunk.begin(), chunk.end());
  std::vector<Bytes> frames;
  size_t at = 0;
  // Each frame is its 8-byte header plus the length in bytes 2 and 3, so a length of 0x0012 cuts
  // 26 bytes; a truncated trailing frame is dropped.
  while (at + 8 <= all.size()) {
    const size_t len = 8 + ((size_t{all[at + 2]} << 8) | all[at + 3]);
    if (at + len > all.size()) break;
    frames.emplace_back(all.begin() + static_cast<ptrdiff_t>(at), all.begin() + static_cast<ptrdiff_t>(at + len));
    at += len;
  }
  return frames;
}

// The SMP server: the reply frame to one request, none for a frame that is not a request.
std::optional<Bytes> SmpHalf::answer(const Bytes& request) {
  if (request.size() < 8) return std::nullopt;
  // The low three bits are the op, and only read (0) and write (2) are requests, so responses and
  // anything else get no reply.
  const uint8_t op = request[0] & 0x07;
  if (op != 0 && op != 2) return std::nullopt;
  const uint16_t group = static_cast<uint16_t>((request[4] << 8) | request[5]);
  const uint8_t seq = request[6];
  const uint8_t id = request[7];
  const size_t len = (size_t{request[2]} << 8) | request[3];
  json in = json::object();
  if (len > 0) {
    in = json::from_cbor(request.begin() + 8, request.begin() + 8 + static_cast<ptrdiff_t>(std::min(len, request.size() - 8)),
                         true, false);
    if (in.is_discarded()) in = json::object();
  }
  json out = json::object();
  if (group == 0 && id == 0) {
    // Echo returns the string under d under r, or an empty string when d is missing.
    out["r"] = in.value("d", std::string());
  } else if (group == 0 && id == 5) {
    // A reset is counted and answered with an empty map.
    ++resets;
  } else if (group == 1 && id == 0 && op == 0) {
    json image = json::object();
    image["slot"] = 0;
    image["version"] = "1.0.0";
    // Every hash byte is the length of the half's name, so halves whose names differ in length
    // report different hashes.
    image["hash"] = json::binary(std::vector<uint8_t>(32, static_cast<uint8_t>(name_.size())));
    image["bootable"] = true;
    image["pending"] = false;
    image["confirmed"] = true;
    image["active"] = true;
    image["permanent"] = false;
    out["images"] = json::array({image});
    out["splitStatus"] = 0;
  } else if (group == 1 && id == 1 && op == 2) {
    const uint32_t off = in.value("off", 0u);
    // An offset of zero starts a new upload and drops what came before.
    if (off == 0) {
      image.clear();
      image_total_ = in.value("len", 0u);
    }
    // Data is appended only at the current end, so a repeated or out-of-order chunk is ignored,
    // and the off in the reply tells the host where to resume.
    if (off == image.size() && in.contains("data") && in["data"].is_binary()) {
      const auto& data = in["data"].get_binary();
      image.insert(image.end(), data.begin(), data.end());
    }
    out["rc"] = 0;
    out["off"] = image.size();
  } else {
    out["rc"] = 8;  // command not supported
  }
  // The reply op is the request op plus one, with the same group, sequence and id.
  return smp_frame(static_cast<uint8_t>(op + 1), group, seq, id, json::to_cbor(out));
}

}  // namespace sim
