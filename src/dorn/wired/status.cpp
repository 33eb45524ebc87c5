/*
 * Turns the Emberlok bridge's raw vendor-request replies into typed records, and gives names and
 * debug text for its enums. Each decoder checks the reply length first and then any layout byte,
 * and returns a `WiredError` case instead of a record when either fails. Only after both checks
 * does it read fields at the fixed offsets laid out in the status header. Numbers are
 * little-endian and read through `le16`. `payload_limit` clamps the status's reported payload size
 * before anything uses it.
 */
#include "dorn/wired/status.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "base/utf8.h"

namespace dorn::wired {
namespace {

constexpr std::string_view kLog = "dorn_wired::emberlok";

// Low byte first: bytes 0x90, 0x01 give 0x0190, which is 400. The caller must keep `at + 1` in
// range; every use here follows a length check.
uint16_t le16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// Capitalised, unlike `to_string(Half)`, to match the style of the other `debug()` output.
std::string_view half_debug(Half h) { return h == Half::Left ? "Left" : "Right"; }

}  // namespace

// Bytes 0 to 3 map one-to-one onto the enum; 4 and above give no target, which `decode_status`
// reports as `UnknownTarget`.
std::optional<BridgeTarget> target_from_byte(uint8_t b) {
  if (b > 3) return std::nullopt;
  return static_cast<BridgeTarget>(b);
}

std::string_view to_string(BridgeTarget t) {
  switch (t) {
    case BridgeTarget::Selected: return "Selected";
    case BridgeTarget::Left: return "Left";
    case BridgeTarget::Right: return "Right";
    case BridgeTarget::Stm32: return "Stm32";
  }
  // Reached only for a value outside the four cases, which `target_from_byte` never produces.
  return "Selected";
}

std::string_view to_string(Half h) { return h == Half::Left ? "left" : "right"; }

std::string_view to_string(ConfirmMode m) { return m == ConfirmMode::Read ? "Read" : "Commit"; }

std::string Status::debug() const {
  return fmt::format(
      "Status {{ state: {}, target: {}, left_state: {}, right_state: {}, error: {}, i2c_khz: {}, recover_count: {}, "
      "rx_drops: {}, max_payload: {}, proto_version: {} }}",
      state.debug(), to_string(target), left_state.debug(), right_state.debug(), error, i2c_khz, recover_count,
      rx_drops, max_payload, proto_version);
}

std::string ConfirmResult::debug() const {
  const std::string half = target ? fmt::format("Some({})", half_debug(*target)) : std::string("None");
  return fmt::format("ConfirmResult {{ state: {}, rc: {}, status: {}, target: {}, hash: [{}] }}", state.debug(),
                     rc.debug(), status.debug(), half, fmt::join(hash, ", "));
}

std::string BridgeVersion::text() const {
  return fmt::format("{}.{}.{} ({}{}{})", major, minor, patch, build, (flags & 1) ? "-dirty" : "",
                     (flags & 2) ? ", diag" : "");
}

std::expected<Status, WiredError> decode_status(std::span<const uint8_t> b) {
  if (b.size() < kStatusSize) return std::unexpected(WiredError::ShortStatus{b.size()});
  // Only layout 2 is read; any other layout is refused rather than misread.
  if (b[0] != 2) return std::unexpected(WiredError::StatusVersion{b[0]});
  const auto target = target_from_byte(b[2]);
  if (!target) return std::unexpected(WiredError::Pipe{PipeError::UnknownTarget{b[2]}});
  Status s;
  s.state = SessionState{b[1]};
  s.target = *target;
  s.left_state = HalfState{b[3]};
  s.right_state = HalfState{b[4]};
  s.error = le16(b, 5);
  s.recover_count = b[8];
  s.rx_drops = b[9];
  s.max_payload = le16(b, 10);
  s.proto_version = b[12];
  s.i2c_khz = le16(b, 13);
  // Bytes 13-14 carry the clock; when they are zero, the single byte 7 is used instead, so a reply
  // with 0 there and 100 in byte 7 yields 100 kHz.
  if (s.i2c_khz == 0) s.i2c_khz = b[7];
  return s;
}

std::expected<ConfirmResult, WiredError> decode_confirm_result(std::span<const uint8_t> b) {
  if (b.size() < kConfirmResultSize) return std::unexpected(WiredError::ShortConfirm{b.size()});
  ConfirmResult r;
  r.state = ConfirmState{b[0]};
  r.rc = ConfirmCode{b[1]};
  r.status = ConfirmStatus{b[2]};
  // Any half byte other than 1 or 2 leaves `target` empty.
  if (b[3] == 1) r.target = Half::Left;
  if (b[3] == 2) r.target = Half::Right;
  // The hash is bytes 4 to 35, the rest of the 36-byte reply.
  std::copy_n(b.begin() + 4, kHashSize, r.hash.begin());
  return r;
}

std::expected<BridgeVersion, WiredError> decode_version(std::span<const uint8_t> b) {
  if (b.size() < kVersionSize) return std::unexpected(WiredError::ShortVersion{b.size()});
  if (b[0] != 1) return std::unexpected(WiredError::VersionLayout{b[0]});
  BridgeVersion v{b[1], b[2], b[3], b[4], {}};
  // Bytes 5 to 15; the text ends at the first zero byte, or takes all 11 bytes when there is none,
  // and the bytes are converted lossily rather than rejected.
  const auto build = b.subspan(5, 11);
  const auto end = std::find(build.begin(), build.end(), uint8_t{0});
  v.build = base::utf8_lossy(build.first(static_cast<size_t>(end - build.begin())));
  return v;
}

uint16_t payload_limit(uint16_t max_payload) {
  // A reported 0 or anything above 1024 falls back to 1024 with a warning, so 4096 becomes 1024.
  if (max_payload >= 1 && max_payload <= kMaxPayload) return max_payload;
  base::warn(kLog, "emberlok reports a {}-byte payload limit; using {}", max_payload, kMaxPayload);
  return kMaxPayload;
}

}  // namespace dorn::wired
