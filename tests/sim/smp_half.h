#pragma once
// One half of the wireless keyboard as its MCUboot SMP server sees the cable: it takes the serial
// lines of the MCUmgr SMP console framing (base64 bodies with a big-endian length and CRC-16/XMODEM,
// first lines marked 06 09, further lines 04 14) and answers SMP requests the way the MCUmgr
// documentation describes them: echo, reset, image state, image upload. Written from the public
// protocol description, independent of the host's codec: libsodium does the base64 and nlohmann's
// CBOR the payloads.
//
// With an `SmpBoard` attached, the half keeps its line framing but hands each decoded frame to the
// board and writes the board's answers as its lines instead of its own.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

class SmpBoard;
using Bytes = std::vector<uint8_t>;

class SmpHalf {
 public:
  explicit SmpHalf(std::string name) : name_(std::move(name)) {}

  // One transmission from the host (the data up to its end marker); the lines the half answers.
  Bytes receive(std::span<const uint8_t> bytes);

  // Knobs.
  bool asleep = false;        // keeps requests until a lone newline wakes it
  bool crlf = false;          // ends its lines in CR LF
  int bad_crc_copies = 0;     // the next replies go out first with a broken checksum, then whole
  size_t line_chars = 248;    // base64 characters per line
  SmpBoard* board = nullptr;  // answers in place of the built-in server when set

  // What it saw.
  std::vector<Bytes> requests;  // SMP frames, header included
  int newlines = 0;             // lone newlines received
  Bytes image;                  // uploaded image bytes
  int resets = 0;

  // The serial lines of one frame, as this half writes them.
  Bytes encode(std::span<const uint8_t> frame, bool break_crc = false) const;
  // An SMP frame with the version 2 header.
  static Bytes smp_frame(uint8_t op, uint16_t group, uint8_t seq, uint8_t id, const Bytes& cbor);

 private:
  std::optional<Bytes> answer(const Bytes& request);
  std::vector<Bytes> answers(const Bytes& request);
  Bytes emit(const Bytes& reply);

  std::string name_;
  std::string text_;             // base64 of the frame being gathered
  std::vector<Bytes> pending_;   // requests held while asleep
  uint32_t image_total_ = 0;
};

uint16_t crc16_xmodem_bitwise(std::span<const uint8_t> bytes);

}  // namespace sim
