/*
 * Table-driven tests of the HID message codec. Each row feeds raw report bytes to decode_message
 * and checks two things: the decoded variant, and the commands the decoder queues in reply.
 * Separate tests cover link-source kinds, a full telemetry body, survival of truncated and random
 * input, report encoding, Bluetooth trimming, text helpers and multi-chunk blob assembly. The
 * helpers build inputs in the shapes the decoder reads: text messages end in 0xFE, versioned
 * messages carry type, version 1 and a body length, and most reports are zero-padded to 32 bytes.
 * decode_cases rebuilds the whole table on each call, so the robustness test reuses the same
 * inputs.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "dorn/hid_proto/codec.h"

namespace dorn::hid_proto {
namespace {

using Bytes = std::vector<uint8_t>;

// resize both grows and shrinks, so this zero-fills a short input up to 32 bytes and would cut a
// longer one; every table input here stays within 32.
Bytes pad32(Bytes b) {
  b.resize(32, 0);
  return b;
}
// Builds the type byte, then the raw bytes of each character, then 0xFE unless terminator is
// false; for example text_msg(0, "a/b") gives {0, 'a', '/', 'b', 0xFE}.
Bytes text_msg(uint8_t type, std::string_view text, bool terminator = true) {
  Bytes b{type};
  for (char ch : text) b.push_back(static_cast<uint8_t>(ch));
  if (terminator) b.push_back(0xFE);
  return b;
}
// A versioned message: type, version 1, body length, body.
Bytes versioned(uint8_t type, uint8_t body_len, Bytes body, bool pad = true) {
  // body_len is written as given, not taken from body.size(), so a case can claim more or fewer
  // bytes than it supplies; pad=false leaves the report short, so reads past the end can be
  // tested.
  Bytes b{type, 1, body_len};
  b.insert(b.end(), body.begin(), body.end());
  return pad ? pad32(b) : b;
}

// One table row: a name for the trace, the raw bytes, the expected message (nullopt when nothing
// decodes) and the reply commands the decoder must queue, none by default.
struct DecodeCase {
  std::string name;
  Bytes input;
  std::optional<HidMessage> message;
  std::vector<Command> answers = {};
};

// Every decoded layout expects both answers in this order: kLayoutAck (type 1 with six zero bytes)
// first, then kVersionAsk (type 0xFE with an empty payload).
const Command kLayoutAck{1, Bytes(6, 0)};
const Command kVersionAsk{0xFE, {}};

std::vector<DecodeCase> decode_cases() {
  // With no 0xFE the text runs into pad32's zeros, and the revision keeps them: 1 type byte + 5
  // characters + 26 zeros = 32, giving "cd" followed by 26 NULs.
  Bytes layout_no_terminator = pad32(text_msg(0, "ab/cd", false));
  BatteryTelemetry charging_left{.left_level = 50, .left_charging = true, .left_vbus = false};
  // Only source and ttf_min are given for the sentinel case's left half; every other field keeps
  // its default.
  HalfCharge sentinel_half{.source = LinkSource{0}, .ttf_min = 65533};
  // Battery body whose bytes 16..24 hold the host link: byte 16 is the state (1 gives state_is_one
  // true, 0 gives false, 0xFF in host_absent drops host_link), bytes 17..22 are the address that
  // address_text prints reversed, and bytes 23 and 24 are the two trailing values 7 and 8.
  Bytes host = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 7, 8};
  Bytes host_absent = host;
  host_absent[16] = 0xFF;
  // Index 3 and 4 become the left version's major and minor, 5..6 become the little-endian 0x1234,
  // 11..18 the left hash and 19..26 the right half's eight bytes; a 27-byte minimum follows, which
  // is why the 26-byte cut below decodes to nothing.
  Bytes radio = pad32({18, 1, 0x05, 2, 1, 0x34, 0x12, 1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8,
                       9, 10, 11, 12, 13, 14, 15, 16});
  // Header {20, 0, 0, 40, 0, 24, 0, 24} is followed by 24 data bytes 1..24 at indexes 8..31,
  // exactly filling 32 bytes; RecordChunk{0, 0, 40, 24, ...} is read from this header.
  Bytes chunk = pad32({20, 0, 0, 40, 0, 24, 0, 24});
  for (int i = 0; i < 24; ++i) chunk[8 + i] = static_cast<uint8_t>(i + 1);
  Bytes chunk_long = chunk;
  // Claiming 25 data bytes asks for one more than the 32-byte report holds, so the "record chunk
  // 25 bytes" row expects nothing.
  chunk_long[7] = 25;
  // Type 17 followed by bytes 1..31; the expected FixedReport holds those 31 bytes, and kind_4
  // reads CodedByte{4, true} from the 4 at report index 4.
  Bytes fixed(32);
  for (size_t i = 0; i < 32; ++i) fixed[i] = static_cast<uint8_t>(i);
  fixed[0] = 17;
  FixedReport fixed_msg;
  for (size_t i = 0; i < 31; ++i) fixed_msg.bytes[i] = static_cast<uint8_t>(i + 1);
  fixed_msg.kind_4 = CodedByte{4, true};
  // Report index 2 is payload index 1, which is why the input and the expected bytes change at
  // different offsets; chunk_fe and radio_fe shift the same way.
  Bytes fixed_fe = fixed;
  fixed_fe[2] = 0xFE;
  FixedReport fixed_fe_msg = fixed_msg;
  fixed_fe_msg.bytes[1] = 0xFE;
  Bytes radio_fe = radio;
  radio_fe[12] = 0xFE;
  Bytes chunk_fe = chunk;
  chunk_fe[9] = 0xFE;

  // Unknown types and malformed inputs expect nullopt with no answers. Some types still decode to
  // a default-valued message when their body is short or wrong: a pairing code shorter than six
  // bytes, or cut by 0xFE, gives PairingCode{} with no answer, and only the full six bytes are
  // echoed back as type 2. Bodies that run to the end treat 0xFE as data, while one-byte messages
  // such as layer, key and protocol version 0xFD stop at it.
  return {
      {"empty input", {}, std::nullopt},
      {"layer", {5, 3}, Layer{3}},
      {"layer with empty payload", {5, 0xFE, 3}, std::nullopt},
      {"layer type byte only", {5}, std::nullopt},
      {"key press", {6, 4, 2}, Key{4, 2, true}},
      {"key release", {7, 4, 2}, Key{4, 2, false}},
      {"key cut by terminator", {6, 4, 0xFE, 2}, std::nullopt},
      {"layout", text_msg(0, "abc/defg"), Layout{"abc", "defg"}, {kLayoutAck, kVersionAsk}},
      {"layout without slash", text_msg(0, "abcdefg"), std::nullopt},
      {"layout slash alone", text_msg(0, "/"), Layout{"", ""}, {kLayoutAck, kVersionAsk}},
      {"layout splits at first slash", text_msg(0, "a/b/c"), Layout{"a", "b/c"}, {kLayoutAck, kVersionAsk}},
      {"layout zero fill joins revision", layout_no_terminator, Layout{"ab", "cd" + std::string(26, '\0')},
       {kLayoutAck, kVersionAsk}},
      {"layout invalid utf-8 replaced", {0, 'a', 0xC3, '/', 0xE2, 0x82, 0xFE}, Layout{"a\uFFFD", "\uFFFD"},
       {kLayoutAck, kVersionAsk}},
      {"layout empty", {0, 0xFE}, std::nullopt},
      {"pairing code answered", {1, 1, 2, 3, 4, 5, 6}, PairingCode{}, {Command{2, {1, 2, 3, 4, 5, 6}}}},
      {"pairing code too short", {1, 1, 2, 3, 4, 5}, PairingCode{}},
      {"pairing code cut by terminator", {1, 1, 2, 0xFE, 4, 5, 6, 7}, PairingCode{}},
      {"notice 2", {2}, Notice2{}},
      {"pairing failed", {3, 9}, PairingFailed{}},
      {"notice 4", {4}, Notice4{}},
      {"smart layer toggle", {9}, SmartLayerToggle{}},
      {"smart layer trigger", {10}, SmartLayerTrigger{}},
      {"protocol version 0xFE carries 0xFE", {0xFE, 0xFE}, ProtocolVersion{0xFE}},
      {"protocol version 0xFD terminated", {0xFD, 0xFE}, std::nullopt},
      {"protocol version 0xFD", {0xFD, 7}, ProtocolVersion{7}},
      {"protocol version 0xFE", {0xFE, 7}, ProtocolVersion{7}},
      {"protocol version type only", {0xFE}, std::nullopt},
      {"value 21 ignores terminator", {21, 0xFE}, Value21{0xFE}},
      {"value FF", {0xFF, 0xFF}, ValueFF{0xFF}},
      {"unknown type 8", {8, 1, 2, 3}, std::nullopt},
      {"unknown type 11", {11}, std::nullopt},
      {"unknown type 12", pad32({12, 1}), std::nullopt},
      {"unknown type 16", {16, 0}, std::nullopt},
      {"unknown type 22", {22, 5}, std::nullopt},
      {"unknown type 0xFC", {0xFC, 1}, std::nullopt},
      {"battery version 2", pad32({13, 2, 29}), std::nullopt},
      {"battery body length 0", versioned(13, 0, {50, 0x81, 1}), BatteryTelemetry{}},
      {"battery level 101", versioned(13, 1, {101}), BatteryTelemetry{}},
      {"battery flags without bit 7", versioned(13, 3, {50, 0x03, 7}),
       BatteryTelemetry{.left_level = 50, .left_source = LinkSource{7}}},
      {"battery flags 0x81", versioned(13, 2, {50, 0x81}), charging_left},
      {"battery short report", versioned(13, 29, {50, 0x81}, false), charging_left},
      {"battery stability outside body", versioned(13, 28, Bytes(29, 2)),
       BatteryTelemetry{.left_level = 2, .left_source = LinkSource{2}, .right_level = 2,
                        .right_source = LinkSource{2}, .bits_6 = BitPair{false, true},
                        .bits_7 = BitPair{false, true}, .bits_8 = BitPair{false, true}, .word_9 = 0x0202,
                        .charge_limit_ma = 0x0202, .charge_current_ma = 0x0202,
                        .charge_state = CodedByte{2, false},
                        .host_link = HostLink{false, "02:02:02:02:02:02", 2, 2},
                        .bits_25 = BitPair{false, true}, .mode_27 = 2}},
      {"battery host link address", versioned(13, 25, host),
       BatteryTelemetry{.left_level = 0, .left_source = LinkSource{0}, .right_level = 0,
                        .right_source = LinkSource{0}, .bits_6 = BitPair{}, .bits_7 = BitPair{},
                        .bits_8 = BitPair{}, .word_9 = 0, .charge_state = CodedByte{0, false},
                        .host_link = HostLink{true, "A5:A4:A3:A2:A1:A0", 7, 8}}},
      {"battery host link absent", versioned(13, 25, host_absent),
       BatteryTelemetry{.left_level = 0, .left_source = LinkSource{0}, .right_level = 0,
                        .right_source = LinkSource{0}, .bits_6 = BitPair{}, .bits_7 = BitPair{},
                        .bits_8 = BitPair{}, .word_9 = 0, .charge_state = CodedByte{0, false}}},
      {"charge sentinels", versioned(14, 14, {0, 0, 0, 0, 0x80, 0, 0x80, 0xFE, 0xFF, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF}),
       ChargeTelemetry{.left = sentinel_half}},
      {"charge error without sensor", versioned(14, 13, {3, 0x10, 0x0E, 0x9C, 0xFF, 0x10, 0x09, 0x3C, 0, 0, 0, 0x41, 5}),
       ChargeTelemetry{.left = HalfCharge{.source = LinkSource{3}, .voltage_mv = 3600, .current_ma = -100,
                                          .temp_cdeg = 2320, .tte_min = 60, .ttf_min = 0,
                                          .charger_flags = 0x41, .chg_error = 5, .chg_sensor = 0}}},
      {"charge version 0", pad32({14, 0, 28}), std::nullopt},
      {"two blocks first only", versioned(15, 7, {0x0F, 1, 0, 2, 0, 0x3F, 0xFF, 0x01, 9, 9, 9, 9, 9, 9}),
       TwoBlocks{.first = Block{.flag_c = true, .flag_d = true, .word_a = 1, .word_b = 2, .bits = 0x3F}}},
      {"two blocks both", versioned(15, 14, {0x01, 0, 0, 0, 0, 0, 0x00, 0x03, 5, 0, 6, 0, 1, 0x01}),
       TwoBlocks{.first = Block{.flag_e = false},
                 .second = Block{.flag_c = false, .word_a = 5, .word_b = 6, .bits = 1, .flag_e = true}}},
      {"two blocks head bit 0 clear", versioned(15, 14, {0x0E, 0, 0, 0, 0, 0, 0}), TwoBlocks{}},
      {"two blocks report too short", versioned(15, 14, {0x01, 0, 0, 0, 0, 0}, false), TwoBlocks{}},
      {"fixed report", fixed, fixed_msg},
      {"fixed report 31 bytes", Bytes(fixed.begin(), fixed.end() - 1), std::nullopt},
      {"radio version 2", pad32({18, 2, 0x0F}), RadioInfo{}},
      {"radio both parts unconfirmed", radio,
       RadioInfo{RadioLeft{2, 1, 0x1234, 1, {1, 2, 3, 4, 5, 6, 7, 8}, false},
                 RadioRight{{9, 10, 11, 12, 13, 14, 15, 16}, false}}},
      {"radio too short", Bytes(radio.begin(), radio.begin() + 26), std::nullopt},
      {"host slot", pad32({19, 2, 4, 0x03, 1, 1, 2, 3, 4, 5, 6}),
       HostSlot{2, 4, true, true, true, "06:05:04:03:02:01"}},
      {"host slot without address", pad32({19, 0, 4, 0x02, 0xFF, 1, 2, 3, 4, 5, 6}),
       HostSlot{0, 4, false, true, false, std::nullopt}},
      {"record chunk 24 bytes", chunk,
       RecordChunk{0, 0, 40, 24, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}}},
      {"record chunk 25 bytes", chunk_long, std::nullopt},
      {"record chunk 31-byte report", Bytes(chunk.begin(), chunk.end() - 1), std::nullopt},
      // Types whose payload runs to the end carry 0xFE as an ordinary byte: none of these is cut there.
      {"battery 0xFE in the body", versioned(13, 3, {50, 0x81, 0xFE}),
       BatteryTelemetry{.left_level = 50, .left_charging = true, .left_vbus = false, .left_source = LinkSource{0xFE}}},
      {"two blocks 0xFE in a word", versioned(15, 7, {0x01, 0xFE, 0, 2, 0, 0x3F, 0xFF}),
       TwoBlocks{.first = Block{.flag_c = std::nullopt, .word_a = 0xFE, .word_b = 2, .bits = 0x3F}}},
      {"fixed report 0xFE inside", fixed_fe, fixed_fe_msg},
      {"radio 0xFE in the hash", radio_fe,
       RadioInfo{RadioLeft{2, 1, 0x1234, 1, {1, 0xFE, 3, 4, 5, 6, 7, 8}, false},
                 RadioRight{{9, 10, 11, 12, 13, 14, 15, 16}, false}}},
      {"host slot 0xFE in the address", pad32({19, 2, 4, 0x03, 1, 0xFE, 2, 3, 4, 5, 6}),
       HostSlot{2, 4, true, true, true, "06:05:04:03:02:FE"}},
      {"record chunk 0xFE in the data", chunk_fe,
       RecordChunk{0, 0, 40, 24, Bytes{1, 0xFE, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}}},
      {"value FF carries 0xFE", {0xFF, 0xFE}, ValueFF{0xFE}},
  };
}

// The variant index is compared first, so a mismatch reports which alternative came back before
// the full value is compared; answers are compared even when nothing decodes.
TEST(Decode, Table) {
  for (const auto& c : decode_cases()) {
    SCOPED_TRACE(c.name);
    const Decoded d = decode_message(c.input);
    EXPECT_EQ(d.message.has_value(), c.message.has_value());
    if (d.message && c.message) {
      EXPECT_EQ(d.message->index(), c.message->index());
      EXPECT_TRUE(*d.message == *c.message);
    }
    EXPECT_EQ(d.answers, c.answers);
  }
}

// Body {level, flags, source} with flags 0, which lacks bit 7, exposes the third byte as
// left_source; every byte from 4 up, 0xFF included, maps to Other while raw keeps the original
// byte.
TEST(Decode, LinkSourceValues) {
  const std::pair<uint8_t, LinkSource::Kind> cases[] = {
      {0, LinkSource::Kind::Unknown}, {1, LinkSource::Kind::Nrf}, {2, LinkSource::Kind::Esb},
      {3, LinkSource::Kind::Wired},   {4, LinkSource::Kind::Other}, {0xFF, LinkSource::Kind::Other}};
  for (auto [byte, kind] : cases) {
    SCOPED_TRACE(byte);
    const auto d = decode_message(versioned(13, 3, {0, 0, byte}));
    ASSERT_TRUE(d.message);
    const auto& src = std::get<BatteryTelemetry>(*d.message).left_source;
    ASSERT_TRUE(src);
    EXPECT_EQ(src->kind(), kind);
    EXPECT_EQ(src->raw, byte);
  }
}

// A full 29-byte body. Flags 0x83 set left_charging and left_vbus, 0x81 sets charging alone and
// 0x80 on the right sets neither, so bit 0 is charging and bit 1 VBUS. The pairs 0xE8,0x03 and
// 0xF4,0x01 read little-endian as 1000 and 500 mA.
TEST(Decode, FullTelemetryFields) {
  Bytes body{100, 0x83, 1, 20, 0x80, 3, 0x01, 0x02, 0xFF, 0, 0, 0xE8, 0x03, 0xF4, 0x01, 4,
             0, 1, 2, 3, 4, 5, 6, 0, 0, 0x03, 1, 0, 1};
  const auto d = decode_message(versioned(13, 29, body));
  ASSERT_TRUE(d.message);
  const auto& t = std::get<BatteryTelemetry>(*d.message);
  EXPECT_EQ(t.left_level, 100);
  EXPECT_EQ(t.left_charging, true);
  EXPECT_EQ(t.left_vbus, true);
  EXPECT_EQ(t.right_level, 20);
  EXPECT_EQ(t.right_charging, false);
  EXPECT_EQ(t.right_vbus, false);
  EXPECT_EQ(t.bits_6, (BitPair{true, false}));
  EXPECT_EQ(t.bits_8, std::nullopt);
  EXPECT_EQ(t.word_9, 0);
  EXPECT_EQ(t.charge_limit_ma, 1000);
  EXPECT_EQ(t.charge_current_ma, 500);
  EXPECT_EQ(t.charge_state, (CodedByte{4, true}));
  ASSERT_TRUE(t.host_link);
  EXPECT_FALSE(t.host_link->state_is_one);
  EXPECT_EQ(t.bits_25, (BitPair{true, true}));
  EXPECT_EQ(t.trrs, true);
  EXPECT_EQ(t.mode_27, 1);
  EXPECT_EQ(t.charger_stability, (CodedByte{1, false}));
}

// Every message cut at every length, and random garbage, decodes to something or nothing; never crashes.
// Each cut is copied into a buffer of exactly its size, so a read past the cut is a read past the
// buffer, which the sanitizer build reports.
TEST(Decode, TruncatedAndGarbageInputIsSafe) {
  auto decode_exactly = [](std::span<const uint8_t> bytes) {
    Bytes exact(bytes.begin(), bytes.end());
    exact.shrink_to_fit();
    (void)decode_message(exact);
  };
  for (const auto& c : decode_cases()) {
    Bytes full = c.input;
    // Padding every input to 40 bytes with 0xAB adds cuts longer than any table input, so each
    // case is decoded at all 41 lengths from 0 to 40.
    full.resize(40, 0xAB);
    for (size_t len = 0; len <= full.size(); ++len) decode_exactly(std::span(full).first(len));
  }
  // The fixed seed makes the 20000 random buffers identical on every run; each buffer is cut to a
  // length from 0 to 63, because the modulus is 64.
  std::mt19937 rng(42);
  Bytes buf(64);
  for (int i = 0; i < 20000; ++i) {
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    decode_exactly(std::span(buf).first(rng() % buf.size()));
  }
}

// The first check compares only the bytes the report holds after its leading 0 and type byte,
// whatever its length.
TEST(Encode, ReportLayoutAndRoundTrip) {
  Bytes long_payload(40);
  for (size_t i = 0; i < long_payload.size(); ++i) long_payload[i] = static_cast<uint8_t>(i + 1);
  const auto report = encode_report(20, long_payload);
  EXPECT_EQ(report[0], 0);
  EXPECT_EQ(report[1], 20);
  EXPECT_TRUE(std::equal(report.begin() + 2, report.end(), long_payload.begin()));

  struct RoundTrip {
    std::string name;
    uint8_t type;
    Bytes payload;
    HidMessage expected;
  };
  const RoundTrip trips[] = {
      {"layer", 5, {3}, Layer{3}},
      {"key", 6, {4, 2}, Key{4, 2, true}},
      {"protocol version", 0xFE, {6}, ProtocolVersion{6}},
      {"value 21", 21, {0}, Value21{0}},
      {"radio", 18, {1, 0x0C}, RadioInfo{std::nullopt, RadioRight{{}, true}}},
  };
  for (const auto& t : trips) {
    SCOPED_TRACE(t.name);
    const auto r = encode_report(t.type, t.payload);
    // A short payload gives 33 bytes, a leading 0 and then a 32-byte message; that is why decoding
    // starts at subspan(1), and why encode_message must equal the report minus its first byte.
    ASSERT_EQ(r.size(), 33u);
    const auto d = decode_message(std::span(r).subspan(1));
    ASSERT_TRUE(d.message);
    EXPECT_TRUE(*d.message == t.expected);
    const auto m = encode_message(t.type, t.payload);
    EXPECT_TRUE(std::equal(m.begin(), m.end(), r.begin() + 1));
  }
}

// Trailing zero bytes are dropped and inner zeros kept: {0, 3} stays whole, while six zeros leave
// only the type byte.
TEST(Encode, BluetoothDropsTrailingZeros) {
  EXPECT_EQ(encode_ble(13, {}), Bytes{13});
  EXPECT_EQ(encode_ble(4, Bytes{1, 3}), (Bytes{4, 1, 3}));
  EXPECT_EQ(encode_ble(4, Bytes{0, 3}), (Bytes{4, 0, 3}));
  EXPECT_EQ(encode_ble(1, Bytes(6, 0)), Bytes{1});
  EXPECT_EQ(encode_ble(0, {}), Bytes{0});
}

// address_text prints the six bytes in reverse order, as the decoded host addresses do.
// set_flag_names lists the names of set bits in table order and skips set bits that have no name:
// 0xFF yields four stalled-thread names, and 0x01 no reset cause.
TEST(Text, AddressVersionAndFlags) {
  const uint8_t addr[6] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB};
  EXPECT_EQ(address_text(std::span<const uint8_t, 6>(addr)), "AB:89:67:45:23:01");
  EXPECT_EQ(version_text(2, 1, 0), "2.1.0");

  using Names = std::vector<std::string_view>;
  EXPECT_EQ(set_flag_names(0x05, kChargerErrorFlags), (Names{"NTC sensor error", "VBAT low"}));
  EXPECT_EQ(set_flag_names(0, kChargerErrorFlags), Names{});
  EXPECT_EQ(set_flag_names(0xFF, kStalledThreadFlags),
            (Names{"system workqueue", "hid_wq", "slow_wq", "main loop"}));
  EXPECT_EQ(set_flag_names(0x85, kFreezeRecordFlags), (Names{"unread", "restored from flash"}));
  EXPECT_EQ(set_flag_names(0x01, kResetCauseFlags), Names{});
  EXPECT_EQ(set_flag_names(0x90, kChargerSensorFlags), (Names{"Vterm", "VBAT low"}));
}

// Lays out a chunk as assemble_blob reads it: type 17 at 0, status at 1, 24 fill bytes at 4..27,
// then id, index and total at 29, 30 and 31.
Chunk chunk(uint8_t index, uint8_t id, uint8_t total, uint8_t fill, uint8_t status = 0) {
  Chunk c{};
  c[0] = 17;
  c[1] = status;
  std::fill(c.begin() + 4, c.begin() + 28, fill);
  c[29] = id;
  c[30] = index;
  c[31] = total;
  return c;
}

// Chunks must arrive in index order with one id, one total and a zero status, and each adds up to
// 24 bytes. A total of 30 therefore needs exactly two chunks, and a surplus chunk fails as surely
// as a missing one; a total of 0 yields empty bytes.
TEST(Blob, Assembly) {
  struct Case {
    std::string name;
    std::vector<Chunk> chunks;
    std::optional<Bytes> expected;
  };
  // Expected blob for a total of 30: all 24 fill bytes of the first chunk, then the first 6 of the
  // second.
  Bytes thirty(24, 0xA1);
  thirty.insert(thirty.end(), 6, 0xB2);
  const Case cases[] = {
      {"no chunks", {}, std::nullopt},
      {"one chunk of total 0", {chunk(0, 3, 0, 9)}, Bytes{}},
      {"one chunk of total 24", {chunk(0, 3, 24, 9)}, Bytes(24, 9)},
      {"two chunks for total 24", {chunk(0, 3, 24, 9), chunk(1, 3, 24, 9)}, std::nullopt},
      {"total 30 over two chunks", {chunk(0, 3, 30, 0xA1), chunk(1, 3, 30, 0xB2)}, thirty},
      {"out of order", {chunk(1, 3, 30, 0xA1), chunk(0, 3, 30, 0xB2)}, std::nullopt},
      {"id changes", {chunk(0, 3, 30, 1), chunk(1, 4, 30, 1)}, std::nullopt},
      {"total changes", {chunk(0, 3, 30, 1), chunk(1, 3, 31, 1)}, std::nullopt},
      {"bad status", {chunk(0, 3, 30, 1), chunk(1, 3, 30, 1, 2)}, std::nullopt},
      {"too few", {chunk(0, 3, 30, 1)}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(assemble_blob(c.chunks), c.expected);
  }
}

}  // namespace
}  // namespace dorn::hid_proto
