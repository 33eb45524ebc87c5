/*
 * Drives SmpClient over a scripted link on a manual clock that moves only when a silence or a test
 * link advances it, so a 15 s timeout costs no real time. Each request row checks the returned
 * payload or error text, that the sequence number moved by one, and the exact bytes sent. Later
 * blocks cover MTU splitting, deadline arithmetic, wraparound and leftover bytes, and the
 * reply-code table runs decode_reply before check_reply_rc.
 */
#include "dorn/smp/smp_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "hex.h"
#include "scripted_link.h"

namespace dorn::smp {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

using testing::hex;

// CBOR text-string item, for writing replies by hand.
std::string t(std::string_view s) {
  // 0x60 is CBOR's text-string major type with the length in the low bits, which holds only for
  // strings under 24 bytes; t("hi") gives "626869".
  std::string out = fmt::format("{:02x}", 0x60 + s.size());
  for (char c : s) out += fmt::format("{:02x}", static_cast<uint8_t>(c));
  return out;
}

using Rig = testing::Rig<base::ManualClock>;
using testing::Silence;
using testing::Step;

// Six bytes in all (a1, 61 64, 62 68 69), so a request carrying it is an 8-byte header plus 6.
const std::string kEchoPayload = "a1" + t("d") + t("hi");       // {"d": "hi"}
const std::string kEchoReply = "a1" + t("r") + t("hi");         // {"r": "hi"}
// A reply header: op, length, group, seq, id.
std::string header(int op, size_t length, int group, int seq, int id) {
  // Eight bytes: the op with 0x08 set, a zero flags byte, a 16-bit length, a 16-bit group, then
  // sequence and id; header(2, 6, 0, 0, 0) gives 0a00000600000000, the Write request each row
  // expects on the wire.
  return fmt::format("{:02x}00{:04x}{:04x}{:02x}{:02x}", op | 0x08, length, group, seq, id);
}

TEST(SmpClient, Requests) {
  const Bytes payload = hex(kEchoPayload);
  // Op 3 answers Write (op 2), matching the scripted link's op-plus-one rule.
  const std::string reply = header(3, hex(kEchoReply).size(), 0, 0, 0) + kEchoReply;
  struct Row {
    const char* name;
    size_t mtu;
    std::deque<Step> steps;
    std::string outcome;  // the reply in hex, or the error's text
  };
  const Bytes whole = hex(reply);
  // Replies numbered 255 or 7 belong to no current request and are skipped. Op 1 still passes, so
  // the op is not matched, but a foreign group is an error, and op 5 fails even on a stale number.
  // Both the empty and the early-silence rows time out, because an empty script keeps answering
  // with full-length silences.
  std::vector<Row> rows = {
      {"one reply", 64, {whole}, kEchoReply},
      {"in pieces", 64, {Bytes(whole.begin(), whole.begin() + 3), Bytes(whole.begin() + 3, whole.begin() + 10), Bytes(whole.begin() + 10, whole.end())}, kEchoReply},
      {"a late reply to an earlier request first", 64, {hex(header(3, 1, 0, 255, 0) + "f6"), whole}, kEchoReply},
      {"two replies in one read", 64, {hex(header(3, 1, 0, 7, 0) + "f6" + reply)}, kEchoReply},
      {"another op answers", 64, {hex(header(1, hex(kEchoReply).size(), 0, 0, 0) + kEchoReply)}, kEchoReply},
      {"another command", 64, {hex(header(3, 1, 1, 0, 0) + "f6")}, "the reply is for group 1, command 0, expected group 0, command 0"},
      {"op 5", 64, {hex(header(5, 1, 0, 0, 0) + "f6")}, "5 is not an SMP op"},
      {"op 5 on another request's number, then the reply", 64, {hex(header(5, 1, 0, 255, 0) + "f6"), whole}, "5 is not an SMP op"},
      {"nothing comes", 64, {}, "no reply within 15s"},
      {"an early none", 64, {Silence{.early = true}}, "no reply within 15s"},
      {"half a reply, then nothing", 64, {Bytes(whole.begin(), whole.begin() + 9)}, "no reply within 15s"},
      {"the link fails", 64, {LinkError(LinkError::Closed{})}, "the link is closed"},
      {"no room at all", 0, {whole}, "an MTU of 0 cannot carry anything"},
  };
  for (auto& row : rows) {
    Rig rig(row.mtu, std::move(row.steps));
    // Each row makes one Write to group 0, command 0 on a fresh client, so seq 0 is expected in
    // the sent header.
    auto got = rig.client.request(SmpOp::Write, 0, 0, payload);
    EXPECT_EQ(got ? fmt::format("{:02x}", fmt::join(*got, "")) : got.error().text(), row.outcome) << row.name;
    // This is checked before the MTU-0 skip: a request refused before sending still uses up its
    // number.
    EXPECT_EQ(rig.client.seq, 1) << row.name;
    if (row.mtu == 0) continue;
    Bytes frame;
    for (const auto& piece : rig.record.sent) frame.insert(frame.end(), piece.begin(), piece.end());
    EXPECT_EQ(frame, hex(header(2, payload.size(), 0, 0, 0) + kEchoPayload)) << row.name;
  }
}

TEST(SmpClient, FramingTimeAndNumbers) {
  const Bytes payload = hex(kEchoPayload);
  {  // pieces of at most the MTU, in order
    // With an empty script the request times out, so only what was sent is checked; 8 + 6 bytes at
    // MTU 5 go out as 5, 5 and 4.
    Rig rig(5, {});
    (void)rig.client.request(SmpOp::Read, 1, 8, payload);
    std::vector<size_t> sizes;
    Bytes frame;
    for (const auto& piece : rig.record.sent) {
      sizes.push_back(piece.size());
      frame.insert(frame.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{5, 5, 4}));
    EXPECT_EQ(frame, hex("08 00 0006 0001 00 08" + kEchoPayload));
  }
  {  // a reply just inside the limit arrives; each wait asks for the time left
    base::ManualClock clock;
    // The first wait is cut to 14.999 s by a link that answers then.
    struct Late final : SmpTransport {
      base::ManualClock& clock;
      std::vector<std::chrono::milliseconds> waits;
      explicit Late(base::ManualClock& c) : clock(c) {}
      size_t mtu() const override { return 64; }
      std::expected<void, LinkError> send(std::span<const uint8_t>) override { return {}; }
      std::expected<std::optional<Bytes>, LinkError> recv(std::chrono::milliseconds limit) override {
        waits.push_back(limit);
        if (waits.size() == 1) {
          clock.advance(14999ms);
          return Bytes{};
        }
        return hex(header(3, 1, 0, 0, 0) + "f6");
      }
    };
    auto late = std::make_unique<Late>(clock);
    auto* link = late.get();
    SmpClient client(std::move(late), clock);
    auto got = client.request(SmpOp::Write, 0, 0, payload);
    ASSERT_TRUE(got) << got.error().text();
    // 15000 ms minus the 14999 ms spent in the first wait leaves 1 ms, and the empty read in
    // between is not taken as a reply.
    EXPECT_EQ(link->waits, (std::vector<std::chrono::milliseconds>{15000ms, 1ms}));
  }
  {  // numbers wrap; a refused request uses one up; what was left over is dropped at the next
    Rig rig(64, {hex(header(3, 1, 0, 255, 0) + "f6" + "0102"), hex(header(3, 1, 0, 1, 0) + "f6")});
    // Seq 255 is used and wraps to 0, the refused 65536-byte request takes 0, and the last request
    // takes 1, matching the second scripted reply and leaving 2.
    rig.client.seq = 255;
    ASSERT_TRUE(rig.client.request(SmpOp::Write, 0, 0, payload));
    // The two bytes after the first reply are too short for a header and stay buffered.
    EXPECT_EQ(rig.client.rx, hex("0102"));
    EXPECT_EQ(rig.client.request(SmpOp::Write, 0, 0, Bytes(65536)).error().text(),
              "a payload of 65536 bytes will not fit the 16-bit length field");
    auto next = rig.client.request(SmpOp::Write, 0, 0, payload);
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_TRUE(rig.client.rx.empty());
    EXPECT_EQ(rig.client.seq, 2);
  }
}

TEST(SmpReplies, CodesAndTheirMeanings) {
  const std::string rc = t("rc"), err = t("err"), group = t("group");
  struct Row {
    std::string reply;
    uint16_t default_group;
    std::string outcome;  // "" passes
  };
  // A top-level rc takes the caller's default group, while one inside err takes that map's group.
  // Meanings depend on the group, so rc 14 is unrecognised in group 0 but a session timeout in
  // group 66. Negative codes (0x22 is -3), a four-byte group beyond 16 bits, a text rc, an rc past
  // 64 bits and a non-map reply either fall back or pass, and with a repeated rc key the later one
  // counts.
  const std::vector<Row> rows = {
      {"a1" + rc + "00", 1, ""},
      {"a1" + rc + "08", 1, "the board refused: command not supported (group 1, rc 8)"},
      {"a1" + rc + "0d", 0, "the board refused: protocol version too new (group 0, rc 13)"},
      {"a1" + rc + "0e", 0, "the board refused: unrecognised error (group 0, rc 14)"},
      {"a1" + rc + "22", 0, "the board refused: unrecognised error (group 0, rc -3)"},
      {"a1" + rc + t("no"), 0, ""},
      {"a1" + err + "a2" + group + "01" + rc + "02", 0, "the board refused: no free slot (group 1, rc 2)"},
      {"a1" + err + "a2" + group + "01" + rc + "1818", 0, "the board refused: image is not confirmable (group 1, rc 24)"},
      {"a1" + err + "a2" + group + "01" + rc + "05", 0, "the board refused: group-specific error (group 1, rc 5)"},
      {"a1" + err + "a2" + group + "1842" + rc + "11", 66, "the board refused: the update this host declared was unusable (group 66, rc 17)"},
      {"a1" + err + "a2" + group + "1842" + rc + "12", 66, "the board refused: an unrecognised reason (group 66, rc 18)"},
      {"a1" + err + "a2" + group + "1842" + rc + "20", 66, "the board refused: an unrecognised reason (group 66, rc -1)"},
      {"a1" + err + "a1" + rc + "01", 66, "the board refused: the left half's battery is too low to update (group 66, rc 1)"},
      {"a1" + rc + "0e", 66, "the board refused: the update session timed out (group 66, rc 14)"},
      {"a1" + err + "a2" + group + "1a00011170" + rc + "01", 66, "the board refused: the left half's battery is too low to update (group 66, rc 1)"},
      {"a1" + err + "a2" + group + "09" + rc + "01", 66, "the board refused: group-specific error (group 9, rc 1)"},
      {"a2" + err + "a2" + group + "01" + rc + "00" + rc + "03", 1, "the board refused: invalid argument (group 1, rc 3)"},
      {"a1" + err + "a1" + rc + "1bffffffffffffffff", 1, ""},
      {"82 01 02", 0, ""},
  };
  for (const auto& row : rows) {
    auto reply = decode_reply(hex(row.reply));
    ASSERT_TRUE(reply) << row.reply << ": " << reply.error().text();
    auto checked = check_reply_rc(*reply, row.default_group);
    EXPECT_EQ(checked ? "" : checked.error().text(), row.outcome) << row.reply;
  }
  // A one-entry map whose key has no value after it.
  EXPECT_EQ(decode_reply(hex("a1 61 61")).error().text(), "bad CBOR from the board: the item ends early");
}

}  // namespace
}  // namespace dorn::smp
