// The serial line decoder fed bytes from the bridge, in pieces the input itself chooses.
//
// Input: byte 0 picks the piece sizes, the rest is the received stream. Invariants: every frame
// that comes out is at most 65,533 bytes and encodes again to lines that decode to itself; what the
// decoder holds stays under its caps (a pending line, the largest frame's text); for streams
// shorter than the pending-line cap the frames do not depend on how the stream was cut.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "check.h"
#include "dorn/wired/nlip.h"

namespace {

using dorn::wired::NlipDecoder;
using Frames = std::vector<std::vector<uint8_t>>;

Frames feed(std::span<const uint8_t> stream, size_t piece) {
  NlipDecoder d;
  Frames frames;
  for (size_t at = 0; at < stream.size(); at += piece) {
    d.push(stream.subspan(at, std::min(piece, stream.size() - at)));
    while (auto f = d.next_frame()) {
      FUZZ_CHECK(f->size() <= dorn::wired::kMaxFrame);
      frames.push_back(std::move(*f));
    }
    FUZZ_CHECK(d.pending() <= dorn::wired::kMaxPendingLine + dorn::wired::kMaxFrameText);
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  // An exact-size copy, so a read past the end is caught.
  const std::vector<uint8_t> stream(data + 1, data + size);

  const Frames frames = feed(stream, piece);
  for (const auto& f : frames) {
    const auto lines = dorn::wired::encode_frame(f);
    FUZZ_CHECK(lines.has_value());
    NlipDecoder again;
    for (const auto& l : *lines) again.push(l);
    const auto back = again.next_frame();
    FUZZ_CHECK(back && *back == f);
  }
  if (stream.size() <= dorn::wired::kMaxPendingLine) FUZZ_CHECK(feed(stream, stream.size() + 1) == frames);
  return 0;
}
