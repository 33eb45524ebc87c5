// SMP over the cable to each half: WiredTransport through the real libusb against the bridge model,
// whose halves decode the serial lines and answer SMP requests.
#include "dorn/wired/smp_over_cable.h"

#include <algorithm>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge_rig.h"
#include "dorn/wired/pipe.h"
#include "log_capture.h"

namespace {

using namespace std::chrono_literals;
using dorn::wired::BridgeTarget;
using dorn::wired::SendVariant;
using dorn::wired::WiredTransport;
using nlohmann::json;
using wired_test::BridgeRig;
using Bytes = std::vector<uint8_t>;

// Each target gets a different send variant, so ExchangesWithEachHalf covers both the
// single-message path and the per-line path.
SendVariant variant_for(BridgeTarget t) { return t == BridgeTarget::Left ? SendVariant::SingleMessage : SendVariant::PerLine; }
// The enum value is used as the model's half number, matching the target bytes 0x01 and 0x02 seen
// in the pipe messages.
uint8_t half_of(BridgeTarget t) { return static_cast<uint8_t>(t); }

// An SMP request with a CBOR payload (op 0 read, 2 write).
Bytes request(uint8_t op, uint16_t group, uint8_t id, uint8_t seq, const json& body) {
  // smp_frame takes seq before id, the reverse of this helper's parameter order.
  return sim::SmpHalf::smp_frame(op, group, seq, id, json::to_cbor(body));
}

// The reply's header fields and its CBOR payload.
struct Reply {
  uint8_t op = 0;
  uint16_t group = 0;
  uint8_t seq = 0;
  uint8_t id = 0;
  json body;
};
Reply parse(const Bytes& frame) {
  Reply r;
  EXPECT_GE(frame.size(), 8u);
  if (frame.size() < 8) return r;
  // The op is the low three bits of byte 0. Group and payload length are big-endian, at bytes 4-5
  // and 2-3. A frame shorter than its 8-byte header returns a default Reply after recording a
  // failure, so the reads below never run past the end.
  r.op = frame[0] & 7;
  r.group = static_cast<uint16_t>(frame[4] << 8 | frame[5]);
  r.seq = frame[6];
  r.id = frame[7];
  EXPECT_EQ(frame.size(), 8u + (frame[2] << 8 | frame[3]));
  r.body = json::from_cbor(frame.begin() + 8, frame.end());
  return r;
}

// Sends through the SMP contract and waits for one whole reply frame.
Reply round_trip(dorn::smp::SmpTransport& t, const Bytes& frame) {
  auto sent = t.send(frame);
  EXPECT_TRUE(sent) << sent.error().text();
  auto got = t.recv(10s);
  // recv separates a failure (an error) from a timeout with no frame (an empty optional). Both
  // give an empty Reply, so the caller's checks fail.
  if (!got || !*got) {
    ADD_FAILURE() << (got ? std::string("no reply") : got.error().text());
    return {};
  }
  return parse(**got);
}

// An echo, an image state read and an upload in two pieces, with each half and each fault of the
// halves' output.
TEST(WiredTransport, ExchangesWithEachHalf) {
  struct Case {
    const char* name;
    BridgeTarget target;
    std::function<void(sim::EmberlokBridge&)> knobs;
    std::string logged = {};  // a line the decoder logs on the way
  };
  const std::string dropped = "DEBUG dorn_wired::nlip the frame was dropped because the frame's checksum is ";
  const Case cases[] = {
      {"left", BridgeTarget::Left, {}},
      {"right", BridgeTarget::Right, {}},
      {"left, output cut anywhere", BridgeTarget::Left, [](auto& m) { m.rechunk(7); }},
      {"right, output cut anywhere", BridgeTarget::Right, [](auto& m) { m.rechunk(1234); }},
      {"left, noise between lines", BridgeTarget::Left, [](auto& m) { m.noise(true); }},
      {"right, noisy and cut", BridgeTarget::Right, [](auto& m) { m.noise(true), m.rechunk(99); }},
      {"right, CR LF endings", BridgeTarget::Right, [](auto& m) { m.half(2).crlf = true; }},
      {"left, a broken checksum before each reply", BridgeTarget::Left, [](auto& m) { m.half(1).bad_crc_copies = 4; },
       dropped},
      {"right, noise", BridgeTarget::Right, [](auto& m) { m.noise(true); },
       "DEBUG dorn_wired::nlip discarding 18 bytes before the first marker; 18 in all so far"},
      {"left, short lines", BridgeTarget::Left, [](auto& m) { m.half(1).line_chars = 16; }},
      {"left, asleep until a newline", BridgeTarget::Left, [](auto& m) { m.half(1).asleep = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeRig rig;
    if (c.knobs) c.knobs(rig.model);
    auto& log = wired_test::LogCapture::get();
    log.take();
    WiredTransport transport(rig.open(), c.target, 1024, variant_for(c.target));
    dorn::smp::SmpTransport& t = transport;
    // 752 is the largest frame whose encoding, 1023 bytes, fits the 1024-byte message limit passed
    // to the constructor.
    EXPECT_EQ(t.mtu(), 752u);

    const std::string text(500, 'e');
    // A write (op 2) is answered with op 3 and a read (op 0) with op 1, with the sequence number
    // echoed back.
    Reply r = round_trip(t, request(2, 0, 0, 1, {{"d", text}}));
    EXPECT_EQ(r.op, 3);
    EXPECT_EQ(r.seq, 1);
    EXPECT_EQ(r.body.value("r", std::string()), text);

    r = round_trip(t, request(0, 1, 0, 2, json::object()));
    EXPECT_EQ(r.op, 1);
    EXPECT_EQ(r.group, 1);
    EXPECT_EQ(r.seq, 2);
    EXPECT_TRUE(r.body.contains("images"));

    const Bytes image = [] {
      Bytes b(900);
      for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 13);
      return b;
    }();
    // The 900-byte image goes up as 600 bytes and then 300. Each reply's off is the total received
    // so far, so the second piece starts where the first reply said.
    r = round_trip(t, request(2, 1, 1, 3, {{"off", 0}, {"len", image.size()}, {"data", json::binary(Bytes(image.begin(), image.begin() + 600))}}));
    EXPECT_EQ(r.body.value("off", 0), 600);
    r = round_trip(t, request(2, 1, 1, 4, {{"off", 600}, {"data", json::binary(Bytes(image.begin() + 600, image.end()))}}));
    EXPECT_EQ(r.body.value("off", 0), 900);
    // The model's lock is held while its recorded state is read.
    auto lock = rig.model.lock();
    EXPECT_EQ(rig.model.half(half_of(c.target)).image, image);
    EXPECT_EQ(rig.model.half(half_of(c.target)).requests.size(), 4u);
    // Only a left half that sleeps needs waking.
    EXPECT_EQ(rig.model.half(half_of(c.target)).newlines > 0, std::string(c.name).find("asleep") != std::string::npos);
    // starts_with is used because the checksum line ends in CRC values that differ from case to
    // case.
    if (!c.logged.empty()) {
      const auto lines = log.take();
      EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(c.logged); }));
    }
  }
}

// Both sending variants, as the bridge receives them: a frame's messages and its end marker in one
// bulk transfer.
TEST(WiredTransport, SendingVariants) {
  BridgeRig rig;
  dorn::wired::Bridge bridge = rig.open();
  WiredTransport left(bridge, BridgeTarget::Left, 1024, SendVariant::SingleMessage);
  // Single-message sending: the 752-byte frame encodes to 1023 bytes and gets a 4-byte header,
  // making 1027. The end marker for the left target follows in the same bulk write.
  ASSERT_TRUE(left.send_frame(Bytes(752, 0x11)));
  EXPECT_EQ(rig.model.bulk_writes(), 1);
  auto messages = rig.model.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].bytes.size(), 1027u);
  EXPECT_EQ(messages[1].bytes, (Bytes{0x02, 0x01, 0x00, 0x00}));

  // 753 bytes encode to 1027 (a 1012-character text over five lines). That is refused before
  // anything is written, so the model still holds just the two earlier messages.
  const auto too_big = left.send_frame(Bytes(753, 0x11));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().text(), "an encoded frame of 1027 bytes is past the board's 1024-byte message limit");
  EXPECT_EQ(rig.model.messages().size(), 2u);

  WiredTransport right(bridge, BridgeTarget::Right, 1024, SendVariant::PerLine);
  // Per-line sending: 400 bytes make a 404-byte body and 540 characters, split 248 + 248 + 44.
  // Each line is sent as its own message (4 header + 2 marker + text + newline), followed by the
  // 4-byte end marker, all in one bulk write.
  ASSERT_TRUE(right.send_frame(Bytes(400, 0x22)));
  EXPECT_EQ(rig.model.bulk_writes(), 2);
  messages = rig.model.messages();
  ASSERT_EQ(messages.size(), 6u);
  const size_t sizes[] = {4 + 2 + 248 + 1, 4 + 2 + 248 + 1, 4 + 2 + 44 + 1, 4};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(messages[2 + i].bytes.size(), sizes[i]) << i;
  EXPECT_EQ(messages[5].bytes, (Bytes{0x02, 0x02, 0x00, 0x00}));
  EXPECT_EQ(messages[3].bytes[4], 0x04);  // a continuation line
}

// Newlines sent to the wire while the left half says nothing, at the clock's readings.
std::vector<std::chrono::milliseconds> newline_times(sim::EmberlokBridge& model, uint8_t target) {
  // A wake-up is a data message to the half that carries only a single newline.
  std::vector<std::chrono::milliseconds> at;
  for (const auto& m : model.messages())
    if (m.bytes == Bytes{0x01, target, 0x01, 0x00, 0x0A}) at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(m.at));
  return at;
}

TEST(WiredTransport, WakeUpNewlines) {
  {
    BridgeRig rig;
    WiredTransport t(rig.open(), BridgeTarget::Left, 1024, SendVariant::SingleMessage);
    // The rig's clock is simulated, so the elapsed time comes out at exactly the 2 s timeout.
    // While nothing arrives, newlines go out at 250 ms and then every second.
    const auto start = rig.clock.now();
    const auto r = t.recv_frame(2s);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_FALSE(*r);
    EXPECT_EQ(rig.elapsed(start), 2s);
    EXPECT_EQ(newline_times(rig.model, 1), (std::vector<std::chrono::milliseconds>{250ms, 1250ms}));
    EXPECT_EQ(rig.model.messages().size(), 4u);  // each newline with its end marker
  }
  {
    BridgeRig rig;
    WiredTransport t(rig.open(), BridgeTarget::Left, 1024, SendVariant::SingleMessage);
    // Data arriving at 500 ms stops the wake-ups after the first newline.
    rig.model.send_data(1, Bytes{'x'}, 500ms);
    const auto r = t.recv_frame(2s);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(newline_times(rig.model, 1), (std::vector<std::chrono::milliseconds>{250ms}));
  }
  {
    BridgeRig rig;
    WiredTransport t(rig.open(), BridgeTarget::Left, 1024, SendVariant::SingleMessage);
    ASSERT_TRUE(t.recv_frame(10s));
    EXPECT_EQ(newline_times(rig.model, 1).size(), 4u);  // 0.25, 1.25, 2.25 and 3.25 s, then no more
  }
  {
    BridgeRig rig;
    // The right half is never woken, so nothing at all is written.
    WiredTransport t(rig.open(), BridgeTarget::Right, 1024, SendVariant::PerLine);
    const auto r = t.recv_frame(2s);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_TRUE(rig.model.messages().empty());
  }
}

// The warnings among logged lines.
std::vector<std::string> warnings(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  std::ranges::copy_if(lines, std::back_inserter(out), [](const std::string& l) { return l.starts_with("WARN "); });
  return out;
}

TEST(WiredTransport, BridgeEvents) {
  const Bytes frame = {1, 2, 3};
  // The model half produces the serial lines the decoder expects for this frame.
  const Bytes lines = sim::SmpHalf("left").encode(frame);
  BridgeRig rig;
  WiredTransport transport(rig.open(), BridgeTarget::Left, 1024, SendVariant::SingleMessage);
  dorn::smp::SmpTransport& t = transport;
  auto& log = wired_test::LogCapture::get();
  log.take();
  // An event with code 6 is only logged at DEBUG level and does not interrupt the frame that
  // follows.
  rig.model.send_event(1, 6, 0);
  rig.model.send_data(1, lines);
  auto r = t.recv(5s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->value(), frame);
  const auto logged = log.take();
  EXPECT_NE(std::ranges::find(logged, "DEBUG dorn_wired::transport the mailbox came up (0)"), logged.end());

  struct Case {
    uint8_t code;
    std::string debug;
  };
  for (const auto& c : {Case{7, "Event(Event { code: MailboxGone, detail: 0 })"},
                        Case{8, "Event(Event { code: TargetNotSelected, detail: 2 })"}}) {
    // Codes 7 and 8 end recv_frame with an error. to_link_error maps both to a closed link for the
    // SMP layer.
    rig.model.send_event(1, c.code, c.code == 8 ? 2 : 0);
    const auto e = transport.recv_frame(5s);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().debug(), c.debug);
    EXPECT_EQ(dorn::wired::to_link_error(e.error()).text(), "the link is closed");
  }
  // The events that close the link are no warnings. A message this host does not know is skipped
  // with one warning; an empty data message is no such message.
  EXPECT_EQ(warnings(log.take()), std::vector<std::string>{});
  // An empty data message is skipped quietly. An event for target 9 is skipped with one warning,
  // and the frame sent after both still arrives.
  rig.model.send_data(1, Bytes{});
  rig.model.send_event(9, 6, 0);
  rig.model.send_data(1, lines);
  r = t.recv(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value(), frame);
  EXPECT_EQ(warnings(log.take()), std::vector<std::string>{"WARN dorn_wired::transport 0x09 is not a target"});
}

// Whole frames the decoder holds come out before the bridge is read again.
TEST(WiredTransport, FramesAlreadyHeld) {
  const sim::SmpHalf half("left");
  const Bytes a = {0xAA}, b = {0xBB, 0xBB};
  Bytes both = half.encode(a);
  const Bytes second = half.encode(b);
  both.insert(both.end(), second.begin(), second.end());

  BridgeRig rig;
  WiredTransport t(rig.open(), BridgeTarget::Right, 1024, SendVariant::PerLine);
  // Both frames arrive in one data message. The second must come back from the decoder even with a
  // zero timeout.
  rig.model.send_data(2, both);
  auto r = t.recv_frame(5s);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, a);
  r = t.recv_frame(0ms);
  ASSERT_TRUE(r && *r) << "the second frame waited for another read";
  EXPECT_EQ(**r, b);

  // A frame that arrives across two calls is still put together.
  rig.model.send_data(2, std::span(both).first(5));
  r = t.recv_frame(1s);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  rig.model.send_data(2, std::span(both).subspan(5));
  r = t.recv_frame(5s);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, a);
}

TEST(WiredTransport, FailuresAsTheSmpLayerSeesThem) {
  BridgeRig rig;
  dorn::wired::Bridge bridge = rig.open();
  WiredTransport transport(bridge, BridgeTarget::Left, 1024, SendVariant::SingleMessage);
  dorn::smp::SmpTransport& t = transport;

  // 70000 bytes are past the 65533-byte maximum. The frame error reaches the SMP layer wrapped as
  // Io.
  auto too_big = t.send(Bytes(70000, 0));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().debug(), "Io(\"a frame of 70000 bytes will not fit the 16-bit length field\")");

  // When the model refuses writes, the send reports Closed, not an I/O error.
  rig.model.refuse_writes(true);
  auto stalled = t.send(Bytes{1});
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().debug(), "Closed");
  rig.model.refuse_writes(false);

  // The cancel flag is already set when it is attached, so recv fails straight away with the
  // cancellation error.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  bridge.attach_cancel(cancel);
  auto refused = t.recv(1s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().debug(), "Io(\"the update was cancelled\")");
}

}  // namespace
