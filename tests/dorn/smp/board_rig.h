#pragma once
// What the tests against the SMP board model share: a link to one board (the cable through the
// bridge model, or BlueZ's stand-in), CBOR maps built with the host's writer, and the cases that
// run the same on every link.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "base/sha256.h"
#include "dorn/smp/cbor.h"
#include "dorn/smp/smp_client.h"
#include "dorn/update/mcuboot.h"
#include "sim/smp_board.h"

namespace smp_board_test {

namespace cbor = dorn::smp::cbor;
using Bytes = std::vector<uint8_t>;
using dorn::smp::SmpError;
using dorn::smp::SmpOp;
using Knobs = nlohmann::json;

// A client talking to one board model.
class BoardLink {
 public:
  virtual ~BoardLink() = default;
  virtual dorn::smp::SmpClient& client() = 0;
  virtual sim::SmpBoard& board() = 0;
  // Before a request the board leaves unanswered: where the link waits in real time, the client
  // waits briefly; `expect_answers` undoes it.
  virtual void expect_silence() {}
  virtual void expect_answers() {}
};
using LinkMaker = std::function<std::unique_ptr<BoardLink>()>;

inline cbor::Value map(std::vector<std::pair<std::string, cbor::Value>> entries) {
  cbor::Map m;
  for (auto& [k, v] : entries) m.emplace_back(cbor::Value::text(k), std::move(v));
  return cbor::Value(std::move(m));
}

// An image in MCUboot's layout: a 32-byte header (magic, header size, protected TLV size, body
// size, version), the body, an optional protected TLV area and the TLV area with the hash entry of
// `hash_type` (0x10 SHA-256 of header and body, or a made-up 48/64-byte value), after a key-hash
// entry when asked.
struct ImageForm {
  uint8_t major = 2;
  size_t body = 1500;
  uint8_t fill = 0x3c;
  uint16_t hash_type = 0x10;
  bool key_hash_first = false;
  bool protected_area = false;
};
inline Bytes make_image(const ImageForm& f = {}) {
  auto le16 = [](Bytes& b, uint16_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); };
  auto le32 = [&](Bytes& b, uint32_t v) { le16(b, uint16_t(v)), le16(b, uint16_t(v >> 16)); };
  Bytes prot;
  if (f.protected_area) {
    le16(prot, 0x6908), le16(prot, 4 + 4 + 4), le16(prot, 0x50), le16(prot, 4), le32(prot, 0xdeadbeef);
  }
  Bytes img;
  le32(img, dorn::update::kImageMagic), le32(img, 0), le16(img, 32), le16(img, uint16_t(prot.size()));
  le32(img, uint32_t(f.body)), le32(img, 0);
  img.insert(img.end(), {f.major, 1, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0});
  for (size_t i = 0; i < f.body; ++i) img.push_back(uint8_t(f.fill + i * 7));
  img.insert(img.end(), prot.begin(), prot.end());
  const auto digest = base::sha256(img);
  Bytes value(digest.begin(), digest.end());
  const size_t hash_len = f.hash_type == 0x11 ? 48 : f.hash_type == 0x12 ? 64 : 32;
  while (value.size() < hash_len) value.push_back(uint8_t(value.size() * 3));
  Bytes entries;
  if (f.key_hash_first) {
    le16(entries, 0x01), le16(entries, 32);
    entries.insert(entries.end(), 32, 0xa7);
  }
  le16(entries, f.hash_type), le16(entries, uint16_t(hash_len));
  entries.insert(entries.end(), value.begin(), value.end());
  le16(img, 0x6907), le16(img, uint16_t(4 + entries.size()));
  img.insert(img.end(), entries.begin(), entries.end());
  return img;
}

// One raw request through the client, its reply decoded (a test failure when either fails).
inline cbor::Value ask(dorn::smp::SmpClient& client, SmpOp op, uint8_t group, uint8_t id, const cbor::Value& body) {
  auto payload = client.request(op, group, id, cbor::encode(body));
  if (!payload) {
    ADD_FAILURE() << payload.error().text();
    return {};
  }
  auto reply = dorn::smp::decode_reply(*payload);
  if (!reply) {
    ADD_FAILURE() << reply.error().text();
    return {};
  }
  return *reply;
}

// One raw request, its reply decoded and its codes checked (default group: the request's).
inline std::expected<void, SmpError> checked(dorn::smp::SmpClient& client, SmpOp op, uint8_t group, uint8_t id,
                                             const cbor::Value& body) {
  auto payload = client.request(op, group, id, cbor::encode(body));
  if (!payload) return std::unexpected(payload.error());
  auto reply = dorn::smp::decode_reply(*payload);
  if (!reply) return std::unexpected(reply.error());
  return dorn::smp::check_reply_rc(*reply, group);
}

// The board's answer forms, through raw requests: each knob's answer gives the client's outcome,
// and the next request after it is answered as usual.
inline void raw_answer_forms(const LinkMaker& make) {
  using Check = std::function<void(const std::expected<void, SmpError>&)>;
  auto fails_with = [](std::string text) -> Check {
    return [text](const auto& r) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), text);
    };
  };
  auto passes = [](const auto& r) { EXPECT_TRUE(r) << r.error().text(); };
  auto times_out = [](const auto& r) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().template is<SmpError::Timeout>()) << r.error().text();
  };
  struct Case {
    const char* name;
    Knobs knobs;
    Check check;
    bool silent = false;
  };
  const Case cases[] = {
      {"plain", Knobs::object(), passes},
      {"a stale answer first", {{"stale", true}}, passes},
      {"the answer twice in one piece", {{"twice", true}, {"merge", true}}, passes},
      {"answers in 3-byte pieces", {{"split", 3}}, passes},
      {"op 5", {{"op5", true}}, fails_with("5 is not an SMP op")},
      {"op 5 on another request's number, then the answer", {{"op5", "other"}}, fails_with("5 is not an SMP op")},
      {"another group", {{"wrong_group", true}}, fails_with("the reply is for group 1, command 0, expected group 0, command 0")},
      {"rc form", {{"error", {{"group", 0}, {"id", 0}, {"form", "rc"}, {"rc", 6}}}},
       fails_with("the board refused: bad state (group 0, rc 6)")},
      {"err form", {{"error", {{"group", 0}, {"id", 0}, {"form", "err"}, {"rc", 14}, {"err_group", 66}}}},
       fails_with("the board refused: the update session timed out (group 66, rc 14)")},
      {"silent for this request", {{"silent_request", "next"}}, times_out, true},
      {"silent above 40 bytes", {{"silent_above", 40}}, times_out, true},
  };
  // One board for the whole table: each case's knobs are cleared after it.
  auto link = make();
  auto& client = link->client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = link->board().requests().size();
    Knobs knobs = c.knobs;
    if (knobs.contains("silent_request")) knobs["silent_request"] = before + 1;
    link->board().set(knobs);
    if (c.silent) link->expect_silence();
    c.check(checked(client, SmpOp::Write, 0, 0, map({{"d", cbor::Value::text(std::string(40, 'q'))}})));
    link->expect_answers();
    Knobs cleared = Knobs::object();
    for (const auto& [k, v] : c.knobs.items()) cleared[k] = nullptr;
    link->board().set(cleared);
    auto echo = ask(client, SmpOp::Write, 0, 0, map({{"d", cbor::Value::text("after")}}));
    ASSERT_NE(echo.find("r"), nullptr);
    EXPECT_EQ(*echo.find("r"), cbor::Value::text("after"));
    EXPECT_EQ(link->board().requests().size(), before + 2);
  }
}

// The hash a slot shows is the one in its image's TLV area, read by the board as by the host, for
// each form of the TLV areas.
inline void slot_hash_is_tlv_hash(const LinkMaker& make) {
  struct Case {
    const char* name;
    ImageForm form;
  };
  const Case cases[] = {
      {"SHA-256", {}},
      {"after a key hash", {.key_hash_first = true}},
      {"after a protected area", {.protected_area = true}},
      {"SHA-384", {.hash_type = 0x11}},
      {"SHA-512", {.hash_type = 0x12}},
  };
  auto link = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes image = make_image(c.form);
    const auto ours = dorn::update::image_hash(image);
    ASSERT_TRUE(ours);
    EXPECT_EQ(link->board().tlv_hash(image), *ours);
    link->board().install(1, image);
    auto listing = ask(link->client(), SmpOp::Read, 1, 0, map({}));
    const auto* images = listing.find("images") ? listing.find("images")->get<cbor::Array>() : nullptr;
    ASSERT_TRUE(images && images->size() == 2);
    EXPECT_EQ(*(*images)[1].find("hash"), cbor::Value(*ours));
    EXPECT_EQ(*(*images)[1].find("version"), cbor::Value::text("2.1.0.7"));
  }
}

// A payload that is not in cbor2's own form (here an integer written longer than it needs) fails
// the test that sent it.
inline void refuses_loose_cbor(const LinkMaker& make) {
  static dorn::smp::SmpClient* client = nullptr;
  auto link = make();
  client = &link->client();
  static const Bytes loose{0xa1, 0x61, 0x64, 0x18, 0x05};  // {"d": 5}, the 5 in two bytes
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS((void)client->request(SmpOp::Write, 0, 0, loose),
                                         "is not written as cbor2 writes");
  client = nullptr;
}

}  // namespace smp_board_test
