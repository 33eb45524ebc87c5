/*
 * Builds and parses the serial framing of SMP frames. encode_frame puts the frame's big-endian
 * length in front of it and its CRC behind it, base64-encodes the result and cuts it into
 * marker-led, newline-ended lines; parse_body checks those two fields on a decoded body.
 * NlipDecoder keeps received bytes in `lines_` and the base64 of the frame in progress in `text_`.
 * next_frame repeats take_line, which consumes one line at a time into `text_`, until that text
 * decodes to a whole body; every byte thrown away on the way is added to `discarded_`.
 */
#include "dorn/wired/nlip.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/format.h"
#include "base/log.h"
#include "base/overload.h"

namespace dorn::wired {
namespace {

constexpr std::string_view kLog = "dorn_wired::nlip";
constexpr uint8_t kFirst[2] = {0x06, 0x09};
constexpr uint8_t kMore[2] = {0x04, 0x14};
constexpr uint8_t kNewline = 0x0A;

using base::Overload;

// Table for the MSB-first CRC with polynomial 0x1021: entry i is the register after shifting byte
// i through eight steps from zero, so crc16_xmodem handles each byte with one lookup.
constexpr std::array<uint16_t, 256> make_crc_table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    t[i] = crc;
  }
  return t;
}
constexpr auto kCrcTable = make_crc_table();

// Whether a frame-start or continuation marker begins at `p`; the caller keeps `p + 1` inside `b`.
bool marker_at(const std::vector<uint8_t>& b, size_t p) {
  return (b[p] == kFirst[0] && b[p + 1] == kFirst[1]) || (b[p] == kMore[0] && b[p + 1] == kMore[1]);
}

// First marker at a position from `from` to size − 2.
std::optional<size_t> find_marker(const std::vector<uint8_t>& b, size_t from) {
  for (size_t p = from; p + 1 < b.size(); ++p)
    if (marker_at(b, p)) return p;
  return std::nullopt;
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

std::string FrameError::FrameTooLong::text() const {
  return fmt::format("a frame of {} bytes will not fit the 16-bit length field", len);
}

std::string FrameError::NotBase64::text() const { return fmt::format("the line is not base64: {}", why); }
std::string FrameError::Short::text() const { return fmt::format("a frame needs at least {} bytes, got {}", 4, len); }

std::string FrameError::LengthMismatch::text() const {
  return fmt::format("the frame says it is {} bytes and it is {}", declared, actual);
}

std::string FrameError::BadCrc::text() const {
  return fmt::format("the frame's checksum is {:#06x}, the bytes come to {:#06x}", read, computed);
}

std::string FrameError::debug() const {
  return std::visit(
      Overload{
          [](const FrameTooLong& e) { return fmt::format("FrameTooLong({})", e.len); },
          [](const NotBase64& e) { return fmt::format("NotBase64({})", base::debug(e.why)); },
          [](const Short& e) { return fmt::format("Short({})", e.len); },
          [](const LengthMismatch& e) {
            return fmt::format("LengthMismatch {{ declared: {}, actual: {} }}", e.declared, e.actual);
          },
          [](const BadCrc& e) { return fmt::format("BadCrc {{ read: {}, computed: {} }}", e.read, e.computed); },
      },
      value);
}

// Starts from zero with no final XOR, so an empty span gives 0; each step folds the next byte into
// the high half through the table.
uint16_t crc16_xmodem(std::span<const uint8_t> bytes) {
  uint16_t crc = 0;
  for (uint8_t b : bytes) crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ b) & 0xFF]);
  return crc;
}

std::expected<std::vector<std::vector<uint8_t>>, FrameError> encode_frame(std::span<const uint8_t> frame) {
  if (frame.size() > kMaxFrame) return std::unexpected(FrameError::FrameTooLong{frame.size()});
  std::vector<uint8_t> body;
  body.reserve(frame.size() + 4);
  const auto len = static_cast<uint16_t>(frame.size() + 2);
  const uint16_t crc = crc16_xmodem(frame);
  body.push_back(static_cast<uint8_t>(len >> 8));
  body.push_back(static_cast<uint8_t>(len));
  body.insert(body.end(), frame.begin(), frame.end());
  body.push_back(static_cast<uint8_t>(crc >> 8));
  body.push_back(static_cast<uint8_t>(crc));

  // Example: a 10-byte frame gives a 14-byte body whose first two bytes hold 12, 20 base64
  // characters and one 23-byte line; a 300-byte frame gives 408 characters, cut into lines of 248
  // and 160.
  const std::string text = base::base64_encode(body);
  std::vector<std::vector<uint8_t>> lines;
  for (size_t at = 0; at < text.size(); at += kLineChars) {
    const size_t n = std::min(kLineChars, text.size() - at);
    std::vector<uint8_t> line;
    line.reserve(n + 3);
    const uint8_t* marker = at == 0 ? kFirst : kMore;
    line.insert(line.end(), marker, marker + 2);
    line.insert(line.end(), text.begin() + static_cast<ptrdiff_t>(at), text.begin() + static_cast<ptrdiff_t>(at + n));
    line.push_back(kNewline);
    lines.push_back(std::move(line));
  }
  return lines;
}

std::expected<std::vector<uint8_t>, FrameError> parse_body(std::span<const uint8_t> body) {
  const size_t n = body.size();
  // Even an empty frame needs the two-byte length and the two-byte CRC.
  if (n < 4) return std::unexpected(FrameError::Short{n});
  const size_t declared = be16(body.data());
  // The length counts the frame and the CRC, so it must equal the body size less 2: a 14-byte body
  // must declare 12.
  if (n != declared + 2) return std::unexpected(FrameError::LengthMismatch{declared, n - 2});
  const auto frame = body.subspan(2, n - 4);
  const uint16_t read = be16(body.data() + n - 2);
  const uint16_t computed = crc16_xmodem(frame);
  // The CRC covers the frame bytes alone, not the length field.
  if (read != computed) return std::unexpected(FrameError::BadCrc{read, computed});
  return std::vector<uint8_t>(frame.begin(), frame.end());
}

void NlipDecoder::push(std::span<const uint8_t> bytes) { lines_.insert(lines_.end(), bytes.begin(), bytes.end()); }

void NlipDecoder::discard(size_t count, std::string_view reason) {
  count = std::min(count, lines_.size());
  lines_.erase(lines_.begin(), lines_.begin() + static_cast<ptrdiff_t>(count));
  discarded_ += count;
  base::debug(kLog, "discarding {} bytes {}; {} in all so far", count, reason, discarded_);
}

void NlipDecoder::drop_frame(const FrameError& why) {
  // Counts the gathered base64 characters, not the raw line bytes they came from.
  discarded_ += text_.size();
  base::debug(kLog, "discarding {} bytes {}; {} in all so far", text_.size(), "of a frame that will not decode",
              discarded_);
  base::debug(kLog, "the frame was dropped because {}", why.text());
  text_.clear();
}

std::optional<std::vector<uint8_t>> NlipDecoder::next_frame() {
  std::optional<std::vector<uint8_t>> frame;
  // Two bytes are the least that can hold a marker; every Continue path removes bytes from
  // `lines_`, so the loop ends.
  while (lines_.size() >= 2) {
    switch (take_line(frame)) {
      case Scan::Frame: return frame;
      case Scan::Wait: return std::nullopt;
      case Scan::Continue: break;
    }
  }
  return std::nullopt;
}

// One step of the line scan: resynchronise on a marker, then consume one whole line.
NlipDecoder::Scan NlipDecoder::take_line(std::optional<std::vector<uint8_t>>& frame) {
  const auto p = find_marker(lines_, 0);
  if (!p) {
    // The last byte may be the first half of a marker.
    discard(lines_.size() - 1, "with no marker in them");
    return Scan::Wait;
  }
  if (*p > 0) {
    discard(*p, "before the first marker");
    return Scan::Continue;
  }
  const auto nl_it = std::find(lines_.begin(), lines_.end(), kNewline);
  const std::optional<size_t> nl =
      nl_it == lines_.end() ? std::nullopt : std::optional<size_t>(static_cast<size_t>(nl_it - lines_.begin()));
  // A second marker at index 2 or later with no newline before it means the current line was cut
  // short: its bytes and the frame text gathered so far are thrown away, and the scan restarts at
  // that marker.
  if (lines_.size() >= 4) {
    const auto k = find_marker(lines_, 2);
    if (k && (!nl || *nl >= *k)) {
      text_.clear();
      discard(*k, "of a line that never ended");
      return Scan::Continue;
    }
  }
  if (!nl) {
    if (lines_.size() > kMaxPendingLine) {
      // No valid line is this long: give it up as one that never ended, keeping a last byte that
      // may start the next marker.
      text_.clear();
      const bool keep = lines_.back() == kFirst[0] || lines_.back() == kMore[0];
      discard(lines_.size() - (keep ? 1 : 0), "of a line that never ended");
    }
    return Scan::Wait;
  }

  // The marker at index 0 is one of the two, so its first byte tells a frame's first line from a
  // continuation.
  const bool first = lines_[0] == kFirst[0];
  size_t end = *nl;
  // A carriage return before the newline is dropped only when the line carries characters after
  // its marker.
  if (end > 2 && lines_[end - 1] == '\r') --end;
  if (!first && text_.empty()) {
    discard(*nl + 1, "of a continuation with no frame open");
    return Scan::Continue;
  }
  // A new first line abandons any partly gathered frame without counting it as discarded.
  if (first) text_.clear();
  text_.append(lines_.begin() + 2, lines_.begin() + static_cast<ptrdiff_t>(end));
  lines_.erase(lines_.begin(), lines_.begin() + static_cast<ptrdiff_t>(*nl + 1));

  if (text_.size() > kMaxFrameText) {
    base::warn(kLog, "serial frame longer than {} characters; dropped", kMaxFrameText);
    discarded_ += text_.size();
    text_.clear();
    return Scan::Continue;
  }
  // Base64 decodes only whole four-character groups; a full 248-character line is 62 groups, so
  // decoding is tried after every full line, and a shorter last line completes the text.
  if (text_.size() < 4 || text_.size() % 4 != 0) return Scan::Continue;
  auto body = base::base64_decode(text_);
  if (!body) {
    drop_frame(FrameError::NotBase64{std::move(body.error())});
    return Scan::Continue;
  }
  // A body shorter than its declared length plus 2 is a frame still spread over later lines: a
  // 300-byte frame's first line decodes to 186 bytes against a declared 302, so the scan goes on.
  // A longer body reaches parse_body and fails as LengthMismatch.
  if (body->size() < 4 || body->size() - 2 < be16(body->data())) return Scan::Continue;  // more lines to come
  auto parsed = parse_body(*body);
  if (!parsed) {
    drop_frame(parsed.error());
    return Scan::Continue;
  }
  text_.clear();
  frame = std::move(*parsed);
  return Scan::Frame;
}

}  // namespace dorn::wired
