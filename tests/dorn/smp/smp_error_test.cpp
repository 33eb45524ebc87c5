/*
 * Pins the user-facing text of every SmpError and wrapped LinkError, plus a few debug forms that
 * name the variant and its fields. Each case prints its debug form on failure, so a wrong text
 * shows which variant produced it.
 */
#include "dorn/smp/smp_error.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using dorn::smp::LinkError;
using dorn::smp::SmpError;

TEST(SmpErrorText, EveryVariant) {
  struct Case {
    const char* name;
    SmpError error;
    const char* text;
  };
  // Transport errors pass through as their own text, with an Io message left unchanged. Timeouts
  // print in seconds, so 500 ms becomes 0.5s.
  const Case cases[] = {
      {"transport io", LinkError{LinkError::Io{"vendor request 0x83 failed: device disconnected"}},
       "vendor request 0x83 failed: device disconnected"},
      {"transport closed", LinkError{LinkError::Closed{}}, "the link is closed"},
      {"transport timeout", LinkError{LinkError::Timeout{}}, "the link timed out"},
      {"no board", SmpError::NoBoard{}, "no bonded Norvik board to talk to"},
      {"no board matching", SmpError::NoBoard{"left"}, "no bonded Norvik board to talk to matching left"},
      {"ambiguous", SmpError::Ambiguous{{"A", "B"}}, "more than one board matches: A, B"},
      {"short header", SmpError::ShortHeader{5}, "a header needs 8 bytes, got 5"},
      {"bad op", SmpError::BadOp{5}, "5 is not an SMP op"},
      {"payload", SmpError::PayloadTooLong{65536}, "a payload of 65536 bytes will not fit the 16-bit length field"},
      {"mtu", SmpError::MtuTooSmall{0}, "an MTU of 0 cannot carry anything"},
      {"chunk", SmpError::ChunkTooSmall{20}, "20 bytes per request leaves no room for image data"},
      {"mismatch", SmpError::Mismatch{{1, 1}, {0, 2}},
       "the reply is for group 0, command 2, expected group 1, command 1"},
      {"timeout", SmpError::Timeout{15s}, "no reply within 15s"},
      {"timeout fraction", SmpError::Timeout{500ms}, "no reply within 0.5s"},
      {"cbor", SmpError::Cbor{"unexpected end"}, "bad CBOR from the board: unexpected end"},
      {"malformed", SmpError::Malformed{"no \"off\""}, "no \"off\""},
      {"remote", SmpError::Remote{66, "the update session timed out", 14},
       "the board refused: the update session timed out (group 66, rc 14)"},
      {"bad offset", SmpError::BadOffset{10, 5}, "the board asked for offset 10 of a 5-byte image"},
      {"stalled", SmpError::Stalled{4096}, "the board stopped taking the image at offset 4096"},
      {"too large", SmpError::ImageTooLarge{5000000000}, "an image of 5000000000 bytes is too large to announce"},
      {"empty", SmpError::EmptyImage{}, "the image is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.text(), c.text) << c.error.debug();
  }
}

// debug() gives the variant name with its fields and quotes strings, so a LinkError appears
// wrapped as Transport(...) and a NoBoard without a filter prints None in place of the name.
TEST(SmpErrorText, DebugForms) {
  EXPECT_EQ(SmpError(LinkError{LinkError::Closed{}}).debug(), "Transport(Closed)");
  EXPECT_EQ(SmpError(LinkError{LinkError::Io{"x"}}).debug(), "Transport(Io(\"x\"))");
  EXPECT_EQ(SmpError(SmpError::Remote{1, "no free slot", 2}).debug(),
            "Remote { group: 1, meaning: \"no free slot\", rc: 2 }");
  EXPECT_EQ(SmpError(SmpError::NoBoard{}).debug(), "NoBoard(None)");
}
