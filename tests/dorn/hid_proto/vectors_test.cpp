// The message vectors the page's decoder reads too: each report's message and answers, and each
// outgoing message's 32 bytes, checked against this codec so both sides read the keyboard alike.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dorn/hid_proto/codec.h"

namespace dorn::hid_proto {
namespace {

using nlohmann::json;

// Reads messages.json from the directory the build passes as CORVANE_HID_FIXTURES; a missing file
// fails through EXPECT_TRUE but parsing still runs, and json::parse throws on the empty text.
json vectors() {
  std::ifstream in(std::string(CORVANE_HID_FIXTURES) + "/messages.json", std::ios::binary);
  EXPECT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

// Parses whitespace-separated hex tokens such as "fe 01"; stoul throws on a token that is not hex,
// and the cast keeps only the low byte.
std::vector<uint8_t> bytes_of(const std::string& hex) {
  std::vector<uint8_t> out;
  std::istringstream in(hex);
  std::string part;
  while (in >> part) out.push_back(static_cast<uint8_t>(std::stoul(part, nullptr, 16)));
  return out;
}

// Lowercase two-digit hex with single spaces between bytes, the form the vectors' payload and
// message strings use.
template <typename Bytes>
std::string hex_of(const Bytes& b) {
  std::string out;
  for (auto x : b) out += fmt::format("{}{:02x}", out.empty() ? "" : " ", x);
  return out;
}

// An empty optional becomes JSON null, so an absent field matches a null in the vectors.
template <typename T>
json opt(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// The message in the vectors' form: its variant with the fields the page reads.
json described(const std::optional<HidMessage>& m) {
  // No message becomes null, matching a vector whose message is null.
  if (!m) return nullptr;
  return std::visit(
      [](const auto& v) -> json {
        using M = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<M, Layout>) {
          return {{"Layout", {{"layout_id", v.layout_id}, {"revision_id", v.revision_id}}}};
        } else if constexpr (std::is_same_v<M, Layer>) {
          return {{"Layer", {{"layer", v.layer}}}};
        } else if constexpr (std::is_same_v<M, Key>) {
          return {{"Key", {{"col", v.col}, {"row", v.row}, {"pressed", v.pressed}}}};
        } else if constexpr (std::is_same_v<M, ProtocolVersion>) {
          return {{"ProtocolVersion", {{"version", v.version}}}};
        } else if constexpr (std::is_same_v<M, PairingCode>) {
          return {{"PairingCode", json::object()}};
        } else if constexpr (std::is_same_v<M, PairingFailed>) {
          return {{"PairingFailed", json::object()}};
        } else if constexpr (std::is_same_v<M, SmartLayerToggle>) {
          return {{"SmartLayerToggle", json::object()}};
        } else if constexpr (std::is_same_v<M, SmartLayerTrigger>) {
          return {{"SmartLayerTrigger", json::object()}};
        } else if constexpr (std::is_same_v<M, BatteryTelemetry>) {
          // Only the value of charger_stability is compared, not its flag.
          json stability = v.charger_stability ? json(v.charger_stability->value) : json(nullptr);
          return {{"BatteryTelemetry",
                   {{"left_level", opt(v.left_level)}, {"left_charging", opt(v.left_charging)},
                    {"right_level", opt(v.right_level)}, {"right_charging", opt(v.right_charging)},
                    {"trrs", opt(v.trrs)}, {"charger_stability", stability}}}};
        } else if constexpr (std::is_same_v<M, RadioInfo>) {
          json left = nullptr, right = nullptr;
          // The left version is compared as "major.minor.revision" text from version_text.
          if (v.left) left = {{"version", version_text(v.left->major, v.left->minor, v.left->revision)}, {"confirmed", v.left->confirmed}};
          if (v.right) right = {{"confirmed", v.right->confirmed}};
          return {{"RadioInfo", {{"left", left}, {"right", right}}}};
        } else if constexpr (std::is_same_v<M, Notice2>) {
          // Notice2 and RecordChunk appear as Other carrying only their type number.
          return {{"Other", {{"type", 2}}}};
        } else if constexpr (std::is_same_v<M, RecordChunk>) {
          return {{"Other", {{"type", 20}}}};
        } else {
          // Any other alternative becomes this fixed string rather than its fields.
          return "a message the vectors do not describe";
        }
      },
      *m);
}

TEST(MessageVectors, DecodeAsTheVectorsSay) {
  const json all = vectors();
  ASSERT_FALSE(all["decode"].empty());
  for (const auto& v : all["decode"]) {
    SCOPED_TRACE(v["note"].get<std::string>());
    const auto bytes = bytes_of(v["bytes"]);
    const Decoded d = decode_message(bytes);
    EXPECT_EQ(described(d.message), v["message"]);
    json answers = json::array();
    // Answers are rebuilt in decoder order as {type, hex payload} objects, so the array compares
    // directly with the vector's.
    for (const auto& a : d.answers) answers.push_back({{"type", a.type}, {"payload", hex_of(a.payload)}});
    EXPECT_EQ(answers, v["answers"]);
  }
}

TEST(MessageVectors, EncodeAsTheVectorsSay) {
  const json all = vectors();
  ASSERT_FALSE(all["encode"].empty());
  for (const auto& v : all["encode"]) {
    SCOPED_TRACE(v["note"].get<std::string>());
    const auto payload = bytes_of(v["payload"]);
    // Compares the encoded message in hex_of form against the vector's message string.
    EXPECT_EQ(hex_of(encode_message(v["type"].get<uint8_t>(), payload)), v["message"].get<std::string>());
  }
}

}  // namespace
}  // namespace dorn::hid_proto
