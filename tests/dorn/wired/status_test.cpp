/*
 * Tests the decoders for three bridge replies: a 16-byte status, a 36-byte confirm result and a
 * 16-byte version. Each takes a byte span and returns a value or a WiredError. Enum bytes it does
 * not know are kept as Unrecognised, not refused. Refusals come only from length, layout byte or
 * an unknown target. payload_limit checks the payload size the bridge reports and warns when it
 * replaces it.
 */
#include "dorn/wired/status.h"

#include <gtest/gtest.h>

#include "log_capture.h"

namespace {

using dorn::wired::WiredError;
using Bytes = std::vector<uint8_t>;

Bytes status_reply() {
  //      ver st  tgt L  R  error      k7   rec drop max payload  proto i2c        -
  return {2, 1, 1, 2, 1, 0x34, 0x12, 100, 3, 4, 0x00, 0x04, 5, 0x00, 0x00, 0xEE};
}

TEST(BridgeStatus, Decodes) {
  Bytes b = status_reply();
  auto s = dorn::wired::decode_status(b);
  ASSERT_TRUE(s) << s.error().debug();
  // The multi-byte fields are little-endian: 0x34 0x12 gives error 4660, and 0x00 0x04 gives
  // max_payload 1024. i2c_khz comes from byte 7 while bytes 13-14 are zero.
  EXPECT_EQ(s->debug(),
            "Status { state: Active, target: Left, left_state: McuBoot, right_state: App, error: 4660, i2c_khz: 100, "
            "recover_count: 3, rx_drops: 4, max_payload: 1024, proto_version: 5 }");
  // Bytes 13-14 win over byte 7 when they are set; unknown states are kept.
  b[13] = 0x90;
  // 0x90 0x01 read little-endian is 400, and that replaces byte 7's 100.
  b[14] = 0x01;
  b[3] = 9;
  b[1] = 4;
  s = dorn::wired::decode_status(b);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->i2c_khz, 400);
  EXPECT_EQ(s->left_state.debug(), "Unrecognised(9)");
  EXPECT_EQ(s->state.debug(), "Unrecognised(4)");
  EXPECT_NE(s->debug().find("left_state: Unrecognised(9)"), std::string::npos);
}

TEST(BridgeStatus, Refusals) {
  struct Case {
    const char* name;
    Bytes reply;
    const char* error;
  };
  Bytes v3 = status_reply();
  v3[0] = 3;
  const Bytes full = status_reply();
  Bytes target4 = status_reply();
  target4[2] = 4;
  // A reply one byte short is refused, as is layout byte 3. A target byte of 4 is refused with the
  // pipe layer's UnknownTarget error.
  const Case cases[] = {
      {"15 bytes", Bytes(full.begin(), full.begin() + 15), "ShortStatus { got: 15 }"},
      {"layout 3", v3, "StatusVersion { got: 3 }"},
      {"target 4", target4, "Pipe(UnknownTarget(4))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = dorn::wired::decode_status(c.reply);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().debug(), c.error);
  }
}

TEST(BridgeStatus, ConfirmResultAndVersion) {
  // The confirm layout is state, rc, status and target bytes followed by a 32-byte hash, 36 bytes
  // in all. Target 2 maps to Right.
  Bytes c = {2, 0, 1, 2};
  for (int i = 0; i < 32; ++i) c.push_back(static_cast<uint8_t>(i));
  auto r = dorn::wired::decode_confirm_result(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->debug(),
            "ConfirmResult { state: Done, rc: Ok, status: Already, target: Some(Right), hash: [0, 1, 2, 3, 4, 5, 6, 7, "
            "8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31] }");
  c[0] = 7;
  c[1] = 4;
  c[2] = 6;
  // A target byte of 0 decodes as None, while the unknown state, rc and status bytes are kept as
  // Unrecognised.
  c[3] = 0;
  r = dorn::wired::decode_confirm_result(c);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->debug().starts_with(
      "ConfirmResult { state: Unrecognised(7), rc: Unrecognised(4), status: Unrecognised(6), target: None, hash: [0, "));
  EXPECT_EQ(dorn::wired::decode_confirm_result(std::span(c).first(35)).error().debug(), "ShortConfirm { got: 35 }");

  // The version layout is a layout byte, major, minor, patch, a flags byte and NUL-terminated
  // text. Flags 3 print as "dirty, diag" and flags 0 add nothing.
  Bytes v = {1, 1, 2, 3, 3, 'a', 'b', 'c', 0, 'x', 0, 0, 0, 0, 0, 0};
  auto ver = dorn::wired::decode_version(v);
  ASSERT_TRUE(ver);
  EXPECT_EQ(ver->text(), "1.2.3 (abc-dirty, diag)");
  v[4] = 0;
  for (int i = 5; i < 16; ++i) v[i] = 'z';
  // An invalid UTF-8 byte is shown as U+FFFD, not refused.
  v[6] = 0xFF;
  EXPECT_EQ(dorn::wired::decode_version(v)->text(), "1.2.3 (z\uFFFDzzzzzzzzz)");
  v[0] = 2;
  EXPECT_EQ(dorn::wired::decode_version(v).error().debug(), "VersionLayout { got: 2 }");
  EXPECT_EQ(dorn::wired::decode_version(std::span(v).first(15)).error().debug(), "ShortVersion { got: 15 }");
}

// Cut at every length, each decoder gives a value or its own error.
TEST(BridgeStatus, EveryTruncation) {
  Bytes all(36, 1);
  all[0] = 2;
  // Every length from 0 to 36 is tried. With layout byte 2 the status decodes from 16 bytes and
  // the confirm result from 36. Below 16 bytes each decoder must give its own short error.
  for (size_t n = 0; n <= all.size(); ++n) {
    const auto part = std::span(all).first(n);
    const auto s = dorn::wired::decode_status(part);
    EXPECT_EQ(s.has_value(), n >= 16);
    if (!s) {
      EXPECT_TRUE(s.error().is<WiredError::ShortStatus>());
    }
    const auto c = dorn::wired::decode_confirm_result(part);
    EXPECT_EQ(c.has_value(), n >= 36);
    const auto v = dorn::wired::decode_version(part);
    if (n < 16) {
      EXPECT_TRUE(v.error().is<WiredError::ShortVersion>());
    }
  }
}

TEST(BridgeStatus, PayloadLimit) {
  auto& log = wired_test::LogCapture::get();
  struct Case {
    uint16_t reported, used;
    bool warns;
  };
  // A reported 0, or anything above 1024, falls back to 1024 with one warning. Values from 1 to
  // 1024 are used as they are, with no log line.
  const Case cases[] = {{0, 1024, true}, {1, 1, false}, {1024, 1024, false}, {1025, 1024, true}, {65535, 1024, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    log.take();
    EXPECT_EQ(dorn::wired::payload_limit(c.reported), c.used);
    const auto lines = log.take();
    if (c.warns)
      EXPECT_EQ(lines, std::vector<std::string>{fmt::format(
                           "WARN dorn_wired::emberlok emberlok reports a {}-byte payload limit; using 1024", c.reported)});
    else
      EXPECT_TRUE(lines.empty());
  }
}

}  // namespace
