#pragma once
// Serial framing of SMP messages over the Emberlok bridge: the console framing of the MCUmgr SMP
// serial transport (NLIP lines, CRC-16/XMODEM), with lines of up to 248 base64 characters.
//
// Body of a frame before base64:
//   0  2   length L, big-endian: bytes after this field (frame length + 2)
//   2  L-2 the frame
//   L  2   CRC-16/XMODEM of the frame bytes alone, big-endian
// The base64 text of the body is cut into pieces of 248 characters (the last may be shorter); each
// piece is one line: marker (06 09 on a frame's first line, 04 14 on the others), the characters,
// a newline. No carriage return is written; one in front of a received newline is ignored.
//
// The decoder never fails: damaged input is counted, logged at debug level under
// `dorn_wired::nlip` and thrown away, and it resynchronises on the next marker.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error_variant.h"

namespace dorn::wired {

inline constexpr size_t kMaxFrame = 0xFFFD;
inline constexpr size_t kLineChars = 248;
// A valid line is at most 2 + 248 + 2 bytes; a line with no newline past this is given up.
inline constexpr size_t kMaxPendingLine = 4096;
// Base64 of the largest body (65,533 + 4 bytes); gathered text past it is never a frame.
inline constexpr size_t kMaxFrameText = 87384;

struct FrameErrorCases {
  struct FrameTooLong { size_t len; std::string text() const; };
  struct NotBase64 { std::string why; std::string text() const; };
  struct Short { size_t len; std::string text() const; };
  struct LengthMismatch { size_t declared, actual; std::string text() const; };
  struct BadCrc { uint16_t read, computed; std::string text() const; };
  using Variant = std::variant<FrameTooLong, NotBase64, Short, LengthMismatch, BadCrc>;
};

struct FrameError : base::ErrorVariant<FrameErrorCases> {
  using ErrorVariant::ErrorVariant;

  std::string debug() const;
};

[[nodiscard]] uint16_t crc16_xmodem(std::span<const uint8_t> bytes);

// The encoded lines of one frame in order, each with its marker and newline.
[[nodiscard]] std::expected<std::vector<std::vector<uint8_t>>, FrameError> encode_frame(std::span<const uint8_t> frame);
// The frame carried by one decoded body.
[[nodiscard]] std::expected<std::vector<uint8_t>, FrameError> parse_body(std::span<const uint8_t> body);

class NlipDecoder {
 public:
  void push(std::span<const uint8_t> bytes);
  // The first frame that the bytes pushed so far complete; none when more bytes are needed. The
  // bytes after that frame stay for the next call.
  [[nodiscard]] std::optional<std::vector<uint8_t>> next_frame();
  void discard(size_t count, std::string_view reason);
  void clear_frame() { text_.clear(); }

  // Base64 gathered for the frame in progress plus received bytes not yet consumed.
  size_t pending() const { return text_.size() + lines_.size(); }
  uint64_t discarded() const { return discarded_; }

 private:
  enum class Scan { Frame, Continue, Wait };
  Scan take_line(std::optional<std::vector<uint8_t>>& frame);
  void drop_frame(const FrameError& why);

  std::vector<uint8_t> lines_;
  std::string text_;
  uint64_t discarded_ = 0;
};

}  // namespace dorn::wired
