#pragma once
// Decoded keyboard HID messages.
//
// Wire layout (both directions): 32 bytes, byte 0 the message type, bytes 1..31 the payload, then
// zero fill. Numbers are little-endian. Over USB each write is a 33-byte output report with report id 0
// in front; reads reach the decoder without the report id.
//
// Optional fields use in-band sentinels (0xFF bytes, 0x8000 for signed readings, 0xFFFE/0xFFFF for the
// time estimates, 0 for voltages and currents, levels above 100). Types 13, 14 and 15 are versioned:
// byte 1 is the format version (only 1 is understood) and byte 2 the body length L; a field exists only
// when all its bytes lie inside the first L body bytes and inside what was received, so older firmware
// that sends a shorter body simply leaves the newer fields out.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace dorn::hid_proto {

// The type byte of a message (byte 0). The two directions share the numbers: a request and its
// answer carry the same type, and a few numbers mean one thing coming in and another going out.
enum class MessageType : uint8_t {
  Layout = 0,
  PairingCode = 1,
  LayoutAnswer = 1,  // out: six zero bytes, the first answer to Layout
  Notice2 = 2,
  PairingEcho = 2,  // out: the pairing code's six bytes
  PairingFailed = 3,
  Notice4 = 4,
  SetLayer = 4,  // out: [1 on or 0 off, layer]
  Layer = 5,
  KeyDown = 6,
  KeyUp = 7,
  SmartLayerToggle = 9,
  SmartLayerTrigger = 10,
  BatteryTelemetry = 13,  // also the request for it
  ChargeTelemetry = 14,   // also the request for it
  TwoBlocks = 15,
  FixedReport = 17,
  RadioInfo = 18,    // also the request for it
  HostSlot = 19,     // also the request for a slot
  RecordChunk = 20,  // also the request for a piece
  Value21 = 21,
  ProtocolVersionFD = 0xFD,
  ProtocolVersion = 0xFE,  // out: the protocol version request, the second answer to Layout
  ValueFF = 0xFF,
};

constexpr uint8_t type_byte(MessageType t) { return static_cast<uint8_t>(t); }

// Where a half's data came from.
struct LinkSource {
  enum class Kind : uint8_t { Unknown, Nrf, Esb, Wired, Other };
  uint8_t raw = 0;

  static LinkSource from_byte(uint8_t b) { return LinkSource{b}; }
  Kind kind() const { return raw <= 3 ? static_cast<Kind>(raw) : Kind::Other; }
  bool operator==(const LinkSource&) const = default;
};

// A byte whose first few values are named; any other value is carried as `Other`.
struct CodedByte {
  uint8_t value = 0;
  bool other = false;  // value outside the named range
  bool operator==(const CodedByte&) const = default;
};

struct BitPair {
  bool bit0 = false;
  bool bit1 = false;
  bool operator==(const BitPair&) const = default;
};

struct Layout {
  std::string layout_id;
  std::string revision_id;
  bool operator==(const Layout&) const = default;
};
struct PairingCode { bool operator==(const PairingCode&) const = default; };
struct Notice2 { bool operator==(const Notice2&) const = default; };
struct PairingFailed { bool operator==(const PairingFailed&) const = default; };
struct Notice4 { bool operator==(const Notice4&) const = default; };
struct Layer {
  uint8_t layer = 0;
  bool operator==(const Layer&) const = default;
};
struct Key {
  uint8_t col = 0;
  uint8_t row = 0;
  bool pressed = false;
  bool operator==(const Key&) const = default;
};
struct SmartLayerToggle { bool operator==(const SmartLayerToggle&) const = default; };
struct SmartLayerTrigger { bool operator==(const SmartLayerTrigger&) const = default; };

struct HostLink {
  bool state_is_one = false;
  std::string address;
  uint8_t link_a = 0;
  uint8_t link_b = 0;
  bool operator==(const HostLink&) const = default;
};

struct BatteryTelemetry {
  std::optional<uint8_t> left_level;
  std::optional<bool> left_charging;
  std::optional<bool> left_vbus;
  std::optional<LinkSource> left_source;
  std::optional<uint8_t> right_level;
  std::optional<bool> right_charging;
  std::optional<bool> right_vbus;
  std::optional<LinkSource> right_source;
  std::optional<BitPair> bits_6, bits_7, bits_8;
  std::optional<uint16_t> word_9;
  std::optional<uint16_t> charge_limit_ma;
  std::optional<uint16_t> charge_current_ma;
  std::optional<CodedByte> charge_state;  // 0..3 named
  std::optional<HostLink> host_link;
  std::optional<BitPair> bits_25;
  std::optional<bool> trrs;
  std::optional<uint8_t> mode_27;
  std::optional<CodedByte> charger_stability;  // 0..2 named
  bool operator==(const BatteryTelemetry&) const = default;
};

struct HalfCharge {
  std::optional<LinkSource> source;
  std::optional<uint16_t> voltage_mv;
  std::optional<int16_t> current_ma;
  std::optional<int16_t> temp_cdeg;
  std::optional<uint16_t> tte_min;
  std::optional<uint16_t> ttf_min;
  // Bit 0 battery present, 1 charge complete, 2 trickle, 3 constant current, 4 constant voltage,
  // 5 recharging, 6 paused for die temperature, 7 unassigned.
  std::optional<uint8_t> charger_flags;
  std::optional<uint8_t> chg_error;   // set together with chg_sensor
  std::optional<uint8_t> chg_sensor;
  bool operator==(const HalfCharge&) const = default;
};

struct ChargeTelemetry {
  HalfCharge left;
  HalfCharge right;
  bool operator==(const ChargeTelemetry&) const = default;
};

struct Block {
  std::optional<bool> flag_c;
  bool flag_d = false;
  uint16_t word_a = 0;
  uint16_t word_b = 0;
  uint8_t bits = 0;  // six booleans in bits 0..5; the whole byte is kept
  std::optional<bool> flag_e;
  bool bit(int i) const { return (bits >> i) & 1; }
  bool operator==(const Block&) const = default;
};

struct TwoBlocks {
  std::optional<Block> first;
  std::optional<Block> second;
  bool operator==(const TwoBlocks&) const = default;
};

struct FixedReport {
  std::array<uint8_t, 31> bytes{};
  CodedByte kind_4;  // 0..2 named
  bool operator==(const FixedReport&) const = default;
};

struct RadioLeft {
  uint8_t major = 0;
  uint8_t minor = 0;
  uint16_t revision = 0;
  uint32_t build = 0;
  std::array<uint8_t, 8> hash{};
  bool confirmed = false;
  bool operator==(const RadioLeft&) const = default;
};
struct RadioRight {
  std::array<uint8_t, 8> tag{};
  bool confirmed = false;
  bool operator==(const RadioRight&) const = default;
};
struct RadioInfo {
  std::optional<RadioLeft> left;
  std::optional<RadioRight> right;
  bool operator==(const RadioInfo&) const = default;
};

struct HostSlot {
  uint8_t slot = 0;
  uint8_t slot_count = 0;
  bool state_bit0 = false;
  bool state_bit1 = false;
  bool state_is_one = false;
  std::optional<std::string> address;
  bool operator==(const HostSlot&) const = default;
};

struct RecordChunk {
  uint8_t record_id = 0;
  uint8_t status = 0;
  uint16_t length = 0;
  uint16_t offset = 0;
  std::vector<uint8_t> data;  // at most 24 bytes
  bool operator==(const RecordChunk&) const = default;
};

struct Value21 {
  uint8_t value = 0;
  bool operator==(const Value21&) const = default;
};
struct ProtocolVersion {
  uint8_t version = 0;
  bool operator==(const ProtocolVersion&) const = default;
};
struct ValueFF {
  uint8_t value = 0;
  bool operator==(const ValueFF&) const = default;
};
// Never decoded: the HID worker's last message when its link fails.
struct LinkClosed { bool operator==(const LinkClosed&) const = default; };

using HidMessage =
    std::variant<Layout, PairingCode, Notice2, PairingFailed, Notice4, Layer, Key, SmartLayerToggle,
                 SmartLayerTrigger, BatteryTelemetry, ChargeTelemetry, TwoBlocks, FixedReport, RadioInfo,
                 HostSlot, RecordChunk, Value21, ProtocolVersion, ValueFF, LinkClosed>;

// An outgoing message: type byte and payload.
struct Command {
  uint8_t type = 0;
  std::vector<uint8_t> payload;
  static Command of(MessageType t, std::vector<uint8_t> payload = {}) { return Command{type_byte(t), std::move(payload)}; }
  bool operator==(const Command&) const = default;
};

struct Decoded {
  std::optional<HidMessage> message;
  std::vector<Command> answers;  // to be written, in order, before the message is passed on
};

}  // namespace dorn::hid_proto
