/*
 * Tests the bridge's pipe messages: a 4-byte header (type, target byte, little-endian 16-bit
 * length) followed by the payload. It covers the message builders, next_pipe_message, which
 * consumes one message at a time from the front of a buffer, and printable, which shortens a
 * payload for logs.
 */
#include "dorn/wired/pipe.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using dorn::wired::BridgeTarget;
using dorn::wired::PipeError;
using dorn::wired::PipeMessage;
using Bytes = std::vector<uint8_t>;

// Flattens every outcome to one string so a case can list its expected returns. "nothing" means no
// whole message is buffered yet.
std::string describe(const std::optional<PipeMessage>& m) {
  if (!m) return "nothing";
  if (auto* d = std::get_if<dorn::wired::pipe::Data>(&*m))
    return fmt::format("data {} {}", to_string(d->target), dorn::wired::printable(d->payload));
  if (auto* r = std::get_if<dorn::wired::pipe::Report>(&*m))
    return fmt::format("event {} {}", to_string(r->target), r->event.text());
  return "error " + std::get<PipeError>(*m).text();
}

TEST(PipeMessages, Building) {
  EXPECT_EQ(dorn::wired::target_message(BridgeTarget::Right), (Bytes{0x02, 0x02, 0x00, 0x00}));
  // The length is little-endian. A 1-byte payload gives 0x01 0x00, and the 1024-byte payload below
  // gives 0x00 0x04 plus a 4-byte header, 1028 in all.
  EXPECT_EQ(dorn::wired::data_message(BridgeTarget::Left, Bytes{0x0A}), (Bytes{0x01, 0x01, 0x01, 0x00, 0x0A}));
  const auto big = dorn::wired::data_message(BridgeTarget::Right, Bytes(1024, 'x'));
  EXPECT_EQ(big.size(), 1028u);
  EXPECT_EQ(big[2], 0x00);
  EXPECT_EQ(big[3], 0x04);
}

// Each case: the buffer's contents, then what successive calls return and what is left.
TEST(PipeMessages, NextPipeMessage) {
  struct Case {
    const char* name;
    Bytes buffer;
    std::vector<std::string> returns;
    size_t left;
  };
  // An oversized length (0xD0 0x07 = 2000) empties the whole buffer, not just the header. An
  // unknown type skips only its own 5 bytes, so the next message still parses. The event detail is
  // little-endian at bytes 5-6 (0x01 0x01 = 257), and any bytes past the third are ignored.
  const std::vector<Case> cases = {
      {"short header", {0x01, 0x01, 0x05}, {"nothing"}, 3},
      {"partial payload waits", {0x01, 0x01, 0x05, 0x00, 'a', 'b', 'c'}, {"nothing"}, 7},
      {"whole data", {0x01, 0x02, 0x02, 0x00, 'h', 'i', 0x01}, {"data Right hi", "nothing"}, 1},
      {"data for any target", {0x01, 0x03, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, {"data Stm32 ", "data Selected ", "nothing"}, 0},
      {"payload too long empties the buffer", {0x01, 0x01, 0xD0, 0x07, 1, 2, 3}, {"error a payload of 2000 bytes is past the 1024-byte limit", "nothing"}, 0},
      {"short event", {0x02, 0x01, 0x02, 0x00, 7, 0}, {"error an event needs three bytes of payload, got 2"}, 0},
      {"event", {0x02, 0x01, 0x03, 0x00, 7, 0, 0}, {"event Left the mailbox went away (0)"}, 0},
      {"event with extra bytes", {0x02, 0x02, 0x05, 0x00, 6, 0x01, 0x01, 9, 9}, {"event Right the mailbox came up (257)"}, 0},
      {"unknown type, the next still comes", {0x09, 0x01, 0x01, 0x00, 'z', 0x01, 0x01, 0x01, 0x00, 'k'},
       {"error 0x09 is not a message type this host knows", "data Left k", "nothing"}, 0},
      {"unknown target", {0x01, 0x04, 0x01, 0x00, 'z'}, {"error 0x04 is not a target", "nothing"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buffer = c.buffer;
    std::vector<std::string> got;
    // Calls are made once per expected return. left counts what the parser has not consumed, such
    // as the lone trailing 0x01 in "whole data".
    for (size_t i = 0; i < c.returns.size(); ++i) got.push_back(describe(dorn::wired::next_pipe_message(buffer)));
    EXPECT_EQ(got, c.returns);
    EXPECT_EQ(buffer.size(), c.left);
  }
}

TEST(PipeMessages, Printable) {
  // Control and DEL bytes become \xNN escapes. Past 48 bytes the text is cut to 48 and an ellipsis
  // is added; exactly 48 is left whole.
  EXPECT_EQ(dorn::wired::printable(Bytes{'a', 0x0A, 0x7F, ' '}), "a\\x0a\\x7f ");
  const std::string sixty(60, 'q');
  EXPECT_EQ(dorn::wired::printable(Bytes(sixty.begin(), sixty.end())), std::string(48, 'q') + "\u2026");
  EXPECT_EQ(dorn::wired::printable(Bytes(48, 'q')), std::string(48, 'q'));
}

}  // namespace
