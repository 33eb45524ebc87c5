/*
 * Checks the serial line framing from both ends. encode_frame wraps a frame into a body (a
 * big-endian length field, the frame and a CRC), base64-encodes it and splits the text into
 * marker-prefixed lines. NlipDecoder takes bytes in any chunking, gives back whole frames through
 * next_frame and counts what it throws away. parse_body checks a decoded body on its own. The
 * log-based tests share the one process-wide LogCapture, so each case calls take() first to drop
 * lines left by earlier cases.
 */
#include "dorn/wired/nlip.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "log_capture.h"

namespace {

using dorn::wired::FrameError;
using dorn::wired::NlipDecoder;
using Bytes = std::vector<uint8_t>;

// Copies the characters as bytes, with no terminator added.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Concatenates the lines in order, which is what the decoder would see on the wire.
Bytes joined(const std::vector<Bytes>& lines) {
  Bytes out;
  for (const auto& l : lines) out.insert(out.end(), l.begin(), l.end());
  return out;
}

// The encoded lines of a frame, as one byte string.
Bytes wire(const Bytes& frame) { return joined(dorn::wired::encode_frame(frame).value()); }

// Byte i is start + 7*i, kept to 8 bits; with start 1 that gives 1, 8, 15, and so on. The contents
// vary but are the same on every run.
Bytes counting(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i * 7);
  return b;
}

// One line with the given marker ('F' first, 'C' continuation) and base64 text.
Bytes line(char marker, std::string_view text, std::string_view end = "\n") {
  // These two marker pairs match what encode_frame writes for a first line and for a continuation
  // line; LinesOf248Characters checks the continuation pair.
  Bytes b = marker == 'F' ? Bytes{0x06, 0x09} : Bytes{0x04, 0x14};
  b.insert(b.end(), text.begin(), text.end());
  b.insert(b.end(), end.begin(), end.end());
  return b;
}

// Same as joined, but it takes a brace list, so test inputs can be written inline.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One push can complete several frames, so next_frame is called until it returns an empty
// optional.
std::vector<Bytes> drain(NlipDecoder& d) {
  std::vector<Bytes> frames;
  while (auto f = d.next_frame()) frames.push_back(std::move(*f));
  return frames;
}

TEST(Nlip, GoldenVectors) {
  // CRC-16/XMODEM over the usual "123456789" check string. An empty frame still encodes to exactly
  // one first line: marker, base64 text and newline.
  EXPECT_EQ(dorn::wired::crc16_xmodem(bytes("123456789")), 0x31C3);
  const auto empty = dorn::wired::encode_frame({}).value();
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0], (Bytes{0x06, 0x09, 0x41, 0x41, 0x49, 0x41, 0x41, 0x41, 0x3D, 0x3D, 0x0A}));
}

TEST(Nlip, FrameSizeLimit) {
  // The length field counts the frame plus its two CRC bytes. 65533 + 2 = 65535 still fits in 16
  // bits, but 65534 + 2 = 65536 does not.
  EXPECT_TRUE(dorn::wired::encode_frame(Bytes(65533, 0x55)).has_value());
  const auto e = dorn::wired::encode_frame(Bytes(65534, 0x55));
  ASSERT_FALSE(e.has_value());
  ASSERT_TRUE(e.error().is<FrameError::FrameTooLong>()) << e.error().debug();
  EXPECT_EQ(e.error().text(), "a frame of 65534 bytes will not fit the 16-bit length field");
}

TEST(Nlip, LinesOf248Characters) {
  // A body of 186 bytes is 248 characters: one line. One byte more starts a second line.
  const auto one = dorn::wired::encode_frame(counting(182)).value();
  // A 182-byte frame plus 2 length bytes and 2 CRC bytes is the 186-byte body. A line is 2 marker
  // bytes, 248 characters and a newline, 251 bytes in all.
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].size(), 2u + 248 + 1);
  const auto two = dorn::wired::encode_frame(counting(183)).value();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].size(), 2u + 248 + 1);
  EXPECT_EQ(two[1][0], 0x04);
  EXPECT_EQ(two[1][1], 0x14);
  EXPECT_EQ(two[1].back(), 0x0A);
  // A frame spread over many lines must still use bare LF endings, with no CR anywhere.
  const auto many = dorn::wired::encode_frame(counting(5000)).value();
  for (const auto& l : many)
    EXPECT_EQ(std::count(l.begin(), l.end(), uint8_t{'\r'}), 0);
}

TEST(Nlip, RoundTripsAtEveryChunking) {
  // The fixed seed makes both the random sizes and the chunk cuts the same on every run. The
  // listed sizes sit on the 182/183 line boundary, on 752/753 (the largest frame that fits a
  // 1024-byte message, and one past it) and on the 65533 maximum.
  std::mt19937 rng(20261214);
  std::vector<size_t> sizes = {0, 1, 2, 3, 181, 182, 183, 184, 752, 753, 4096, 65533};
  for (int i = 0; i < 20; ++i) sizes.push_back(std::uniform_int_distribution<size_t>(0, 65533)(rng));
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    Bytes frame(size);
    for (auto& b : frame) b = static_cast<uint8_t>(rng());
    const Bytes w = wire(frame);
    NlipDecoder d;
    std::vector<Bytes> got;
    // The wire bytes are fed in random chunks of 1 to 300 bytes, and the decoder is drained after
    // each push. min stops the last chunk from running past the end of the buffer.
    for (size_t at = 0; at < w.size();) {
      const size_t n = std::min(w.size() - at, std::uniform_int_distribution<size_t>(1, 300)(rng));
      d.push(std::span(w).subspan(at, n));
      at += n;
      for (auto& f : drain(d)) got.push_back(std::move(f));
    }
    // Exactly one frame may come out, and no stray bytes may be counted as discarded or left
    // pending.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], frame);
    EXPECT_EQ(d.discarded(), 0u);
    EXPECT_EQ(d.pending(), 0u);
  }
}

TEST(Nlip, ParseBody) {
  struct Case {
    const char* name;
    Bytes body;
    std::string result;  // the frame in hex, or the error's debug form
  };
  // The body layout is a big-endian length (frame bytes + 2), then the frame, then a big-endian
  // CRC. The "crc" case computes 22757 = 0x58E5, which is exactly the CRC bytes that make "one
  // byte" pass. "short" fails below the 4-byte minimum.
  const Case cases[] = {
      {"empty", {0x00, 0x02, 0x00, 0x00}, ""},
      {"short", {0x00, 0x02, 0x00}, "Short(3)"},
      {"length", {0x00, 0x05, 0x00, 0x00}, "LengthMismatch { declared: 5, actual: 2 }"},
      {"crc", {0x00, 0x03, 0x41, 0x00, 0x00}, "BadCrc { read: 0, computed: 22757 }"},
      {"one byte", {0x00, 0x03, 0x41, 0x58, 0xE5}, "41"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = dorn::wired::parse_body(c.body);
    std::string got;
    // A success is printed as hex, so an empty frame compares equal to "".
    if (r)
      for (uint8_t b : *r) got += fmt::format("{:02x}", b);
    else
      got = r.error().debug();
    EXPECT_EQ(got, c.result);
  }
}

TEST(Nlip, FrameErrorTexts) {
  struct Case {
    FrameError error;
    const char* text;
  };
  const Case cases[] = {
      {FrameError::FrameTooLong{65534}, "a frame of 65534 bytes will not fit the 16-bit length field"},
      {FrameError::NotBase64{"invalid symbol 33 at offset 5"}, "the line is not base64: invalid symbol 33 at offset 5"},
      {FrameError::Short{3}, "a frame needs at least 4 bytes, got 3"},
      {FrameError::LengthMismatch{10, 12}, "the frame says it is 10 bytes and it is 12"},
      {FrameError::BadCrc{0x0001, 0xabcd}, "the frame's checksum is 0x0001, the bytes come to 0xabcd"},
  };
  // The debug form is streamed only on failure, so a wrong text shows which variant produced it.
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text) << c.error.debug();
}

TEST(Nlip, Base64IsStrict) {
  struct Case {
    const char* text;
    const char* error;  // empty: decodes
  };
  // Each rejection names the offset of the offending character. Text must be a multiple of four
  // characters, padding may only come at the end, and a last symbol with leftover bits set is
  // refused, so no two texts decode to the same bytes.
  const Case cases[] = {
      {"AAIAAA==", ""},
      {"QQ==", ""},
      {"QUI=", ""},
      {"QR==", "invalid last symbol 82 at offset 1"},
      {"QUJ=", "invalid last symbol 74 at offset 2"},
      {"Q===", "invalid padding at offset 1"},
      {"QQ==QUFB", "invalid padding at offset 2"},
      {"QQ=A", "invalid symbol 65 after padding at offset 3"},
      {"QU!B", "invalid symbol 33 at offset 2"},
      {"QUF", "invalid length 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = base::base64_decode(c.text);
    // An empty expected error means the text must decode.
    EXPECT_EQ(r ? std::string() : r.error(), c.error);
  }
}

// The decoder's resynchronisation: each case feeds its pushes in order and lists the frames that
// come out, the bytes counted as discarded, what stays pending, and the log lines in order.
TEST(Nlip, Resynchronisation) {
  const Bytes a = counting(10, 1);
  const Bytes b = counting(300, 2);
  const Bytes wa = wire(a);
  const Bytes wb = wire(b);
  Bytes wa_crlf;
  for (uint8_t c : wa) {
    // A CR is inserted before every LF, which the decoder must accept as a line ending.
    if (c == '\n') wa_crlf.push_back('\r');
    wa_crlf.push_back(c);
  }
  Bytes bad_crc = wire(a);
  // Offset 5 is the fourth base64 character after the two marker bytes. Swapping it between 'A'
  // and 'B' keeps the text valid base64 but changes the decoded bytes.
  bad_crc[5] = bad_crc[5] == 'A' ? 'B' : 'A';  // a base64 character of the frame bytes
  // The checksum error is recomputed the way the decoder will see it, so the expected log line can
  // quote both CRC values.
  const auto crc_error = *dorn::wired::parse_body(
      base::base64_decode(std::string(bad_crc.begin() + 2, bad_crc.end() - 1)).value()).error().get<FrameError::BadCrc>();
  // The read CRC still equals a's CRC, which shows the swapped character landed in a frame byte
  // and not in the CRC field.
  ASSERT_EQ(crc_error.read, dorn::wired::crc16_xmodem(a));
  // wb's 300-byte frame gives a 304-byte body and 408 characters, split 248 + 160. Its first line
  // is 2 + 248 + 1 = 251 bytes. The cut that follows takes 9 bytes of the second line: the marker
  // and 7 characters, with no newline.
  const Bytes wb_first(wb.begin(), wb.begin() + 251);  // the first line alone
  const Bytes wb_second_cut(wb.begin() + 251, wb.begin() + 260);
  // A body promising 1 frame byte that carries 4: decodes to more than its length field says.
  const std::string too_long = base::base64_encode(Bytes{0x00, 0x03, 1, 2, 3, 4, 5});
  const std::string dbg = "DEBUG dorn_wired::nlip ";

  struct Case {
    const char* name;
    std::vector<Bytes> pushes;
    std::vector<Bytes> frames;
    uint64_t discarded;
    size_t pending;
    std::vector<std::string> logs;
  };
  // The discard counts come out as follows. Noise counts all 5 bytes of "xyz\r\n". A stray
  // continuation counts its whole 8-byte line. A cut line counts its 9 bytes. A frame that will
  // not decode counts only its base64 characters: 20 for wa (14-byte body), 4 for "QU!B", 12 for
  // the 7-byte too_long body. In "no marker at all", the trailing 0x06 stays pending because it
  // may start a marker.
  const std::vector<Case> cases = {
      {"plain", {wa}, {a}, 0, 0, {}},
      {"crlf endings", {wa_crlf}, {a}, 0, 0, {}},
      {"noise before a marker", {cat({bytes("xyz\r\n"), wa})}, {a}, 5, 0,
       {dbg + "discarding 5 bytes before the first marker; 5 in all so far"}},
      {"no marker at all, last byte kept", {bytes("noise\x06")}, {}, 5, 1,
       {dbg + "discarding 5 bytes with no marker in them; 5 in all so far"}},
      {"marker split across pushes", {Bytes(wa.begin(), wa.begin() + 1), Bytes(wa.begin() + 1, wa.end())}, {a}, 0, 0, {}},
      {"a first line restarts a frame silently", {cat({wb_first, wa})}, {a}, 0, 0, {}},
      {"continuation with no frame open",
       {cat({line('C', "QUFB", "\r\n"), wa})},
       {a},
       8,
       0,
       {dbg + "discarding 8 bytes of a continuation with no frame open; 8 in all so far"}},
      {"two markers and no newline", {cat({wb_first, wb_second_cut, wa})}, {a}, 9, 0,
       {dbg + "discarding 9 bytes of a line that never ended; 9 in all so far"}},
      {"bad checksum, the next frame still decodes",
       {cat({bad_crc, wa})},
       {a},
       20,
       0,
       {dbg + "discarding 20 bytes of a frame that will not decode; 20 in all so far",
        dbg + fmt::format("the frame was dropped because the frame's checksum is {:#06x}, the bytes come to {:#06x}",
                          crc_error.read, crc_error.computed)}},
      {"not base64", {cat({line('F', "QU!B"), wa})}, {a}, 4, 0,
       {dbg + "discarding 4 bytes of a frame that will not decode; 4 in all so far",
        dbg + "the frame was dropped because the line is not base64: invalid symbol 33 at offset 2"}},
      {"more bytes than the length field says", {cat({line('F', too_long), wa})}, {a}, 12, 0,
       {dbg + "discarding 12 bytes of a frame that will not decode; 12 in all so far",
        dbg + "the frame was dropped because the frame says it is 3 bytes and it is 5"}},
      {"two frames in one push", {cat({wa, wb})}, {a, b}, 0, 0, {}},
      {"an unfinished line waits", {Bytes(wa.begin(), wa.end() - 1)}, {}, 0, wa.size() - 1, {}},
  };

  auto& log = wired_test::LogCapture::get();
  // The logs are compared exactly and in order, so any extra debug line fails the case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.take();
    NlipDecoder d;
    std::vector<Bytes> frames;
    for (const auto& p : c.pushes) {
      d.push(p);
      for (auto& f : drain(d)) frames.push_back(std::move(f));
    }
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(d.discarded(), c.discarded);
    EXPECT_EQ(d.pending(), c.pending);
    EXPECT_EQ(log.take(), c.logs);
  }
}

TEST(Nlip, UnendingLinesAndFramesAreCapped) {
  auto& log = wired_test::LogCapture::get();
  const Bytes a = counting(10, 1);

  // A line with no newline is given up past 4 KiB.
  {
    log.take();
    NlipDecoder d;
    // 2 marker bytes plus 5000 characters with no newline goes past the 4 KiB line cap. The whole
    // 5002 bytes are counted as discarded before any newline arrives.
    d.push(line('F', std::string(5000, 'A'), ""));
    EXPECT_EQ(d.next_frame(), std::nullopt);
    EXPECT_EQ(d.discarded(), 5002u);
    // Once the cap has fired, the next well-formed frame must decode normally.
    d.push(wire(a));
    EXPECT_EQ(d.next_frame(), a);
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "DEBUG dorn_wired::nlip discarding 5002 bytes of a line that never ended; 5002 in all so far");
  }
  // Gathered text that never reaches a multiple of four is dropped past the largest frame's text.
  {
    log.take();
    NlipDecoder d;
    // 248 is a multiple of four, so the text gathered is 5 + 248k characters and never divides by
    // four.
    d.push(line('F', "AAAAA"));
    const Bytes more = line('C', std::string(248, 'A'));
    // The loop pushes continuations until the gathered text passes kMaxFrameText. That value is
    // 87384 characters: a 65533-byte frame makes a 65537-byte body, 21846 groups of three, times
    // 4.
    for (size_t chars = 5; chars <= dorn::wired::kMaxFrameText; chars += 248) {
      d.push(more);
      EXPECT_EQ(d.next_frame(), std::nullopt);
    }
    d.push(wire(a));
    EXPECT_EQ(d.next_frame(), a);
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    // Hitting the text cap logs one WARN line, unlike the DEBUG lines written for ordinary
    // discards.
    EXPECT_EQ(lines[0], "WARN dorn_wired::nlip serial frame longer than 87384 characters; dropped");
  }
}

}  // namespace
