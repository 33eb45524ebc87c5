#pragma once
// The battery records as they are stored, sent and read back: a recording's summary (`Session`)
// and its readings (the transport's `Sample`), their compact JSON, the two files of a session in
// the store folder ("{id}.json" summary, "{id}.jsonl" one sample per line) and the session ids.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "cvn/transport/battery_sample.h"
#include "framework/ts_types.h"

namespace corvane {

using Sample = cvn::transport::Sample;
using HalfSample = cvn::transport::HalfSample;
using ChargePolicy = cvn::transport::ChargePolicy;
using LinkSource = std::remove_cvref_t<decltype(*HalfSample{}.source)>;

// The link of the live connection when a recording started ("usb", "ble").
enum class SessionTransport : uint8_t { Usb, Ble };

// A recording's summary. Times are Unix milliseconds.
struct Session {
  std::string id;
  SessionTransport transport = SessionTransport::Usb;
  std::string deviceName;
  uint64_t startedAt = 0;
  std::optional<uint64_t> endedAt;
  uint32_t sampleCount = 0;
  std::optional<std::string> note;
  std::optional<uint8_t> lastLeftSoc, lastRightSoc, firstLeftSoc, firstRightSoc;
  bool operator==(const Session&) const = default;
};

// 1 to 64 characters, each an ASCII letter, digit or "-": only such an id becomes a file name.
bool session_id_is_valid(std::string_view id);

// `started_at` in lower-case hex, then "-2", "-3", ... while "{id}.json" or "{id}.jsonl" exists in
// `folder` (a name whose existence cannot be told counts as taken). Creates nothing.
std::string allocate_session_id(const std::filesystem::path& folder, uint64_t started_at);

// As allocate_session_id, and the id is held: its samples file is created empty (exclusively), so
// a second start in the same millisecond or a racing import moves on to the next suffix. Creates the
// folder first.
[[nodiscard]] std::expected<std::string, base::IoError> reserve_session_id(const std::filesystem::path& folder,
                                                                           uint64_t started_at);

// Compact JSON, keys in their fixed order, absent fields (and an empty `errors`) left out.
std::string serialize_sample(const Sample& sample);
std::string serialize_session(const Session& session);

std::filesystem::path summary_path(const std::filesystem::path& folder, std::string_view id);
std::filesystem::path samples_path(const std::filesystem::path& folder, std::string_view id);

// "{id}.json" replaced in one step (folders created).
[[nodiscard]] std::expected<void, base::IoError> save_session_summary(const std::filesystem::path& folder,
                                                                      const Session& session);
// One line appended to "{id}.jsonl" (folders created, file opened and closed for the line).
[[nodiscard]] std::expected<void, base::IoError> append_sample(const std::filesystem::path& folder, std::string_view id,
                                                               const Sample& sample);

// A summary file's or a samples line's text: whitespace around the value, nothing after it, a key
// written twice is an error.
[[nodiscard]] std::expected<Session, base::json::Error> read_session_text(std::string_view text);
[[nodiscard]] std::expected<Sample, base::json::Error> read_sample_line(std::string_view line);

}  // namespace corvane

template <>
struct base::json::DescribeEnum<corvane::SessionTransport> {
  static constexpr std::string_view name = "SessionTransport";
  static constexpr std::array variants{std::pair{corvane::SessionTransport::Usb, std::string_view{"usb"}},
                                       std::pair{corvane::SessionTransport::Ble, std::string_view{"ble"}}};
};

template <>
struct base::json::Describe<corvane::Session> {
  using S = corvane::Session;
  static constexpr std::string_view name = "Session";
  static constexpr auto fields = std::tuple{
      field("id", &S::id, kRequired),
      field("transport", &S::transport, kRequired),
      field("deviceName", &S::deviceName, kRequired),
      field("startedAt", &S::startedAt, kRequired),
      field("endedAt", &S::endedAt, kSkipIfNone),
      field("sampleCount", &S::sampleCount),
      field("note", &S::note, kSkipIfNone),
      field("lastLeftSoc", &S::lastLeftSoc, kSkipIfNone),
      field("lastRightSoc", &S::lastRightSoc, kSkipIfNone),
      field("firstLeftSoc", &S::firstLeftSoc, kSkipIfNone),
      field("firstRightSoc", &S::firstRightSoc, kSkipIfNone),
  };
};

// "unknown", "nrf", "esb", "wired"; the transport keeps a byte, of which only these four reach a
// sample.
template <>
struct base::json::Codec<corvane::LinkSource> {
  enum class Word : uint8_t { Unknown, Nrf, Esb, Wired };
  [[nodiscard]] static std::expected<corvane::LinkSource, Error> read(const Value& v, const Context& ctx);
  static Json write(const corvane::LinkSource& s);
  static void write_text(std::string& out, const corvane::LinkSource& s);
};

template <>
struct base::json::DescribeEnum<base::json::Codec<corvane::LinkSource>::Word> {
  using W = base::json::Codec<corvane::LinkSource>::Word;
  static constexpr std::string_view name = "LinkSource";
  static constexpr std::array variants{std::pair{W::Unknown, std::string_view{"unknown"}},
                                       std::pair{W::Nrf, std::string_view{"nrf"}},
                                       std::pair{W::Esb, std::string_view{"esb"}},
                                       std::pair{W::Wired, std::string_view{"wired"}}};
};

template <>
struct framework::TsName<corvane::LinkSource> {
  static std::string ts(TsTypes& types) { return types.ref<base::json::Codec<corvane::LinkSource>::Word>(); }
};

template <>
struct base::json::Describe<corvane::HalfSample> {
  using S = corvane::HalfSample;
  static constexpr std::string_view name = "HalfSample";
  static constexpr auto fields = std::tuple{
      field("soc", &S::soc, kSkipIfNone),
      field("voltage_mv", &S::voltage_mv, kSkipIfNone),
      field("current_ma", &S::current_ma, kSkipIfNone),
      field("temp_cdeg", &S::temp_cdeg, kSkipIfNone),
      field("tte_min", &S::tte_min, kSkipIfNone),
      field("ttf_min", &S::ttf_min, kSkipIfNone),
      field("chg_status", &S::chg_status, kSkipIfNone),
      field("chg_error", &S::chg_error, kSkipIfNone),
      field("chg_sensor", &S::chg_sensor, kSkipIfNone),
      field("source", &S::source, kSkipIfNone),
      field("charging", &S::charging, kSkipIfNone),
      field("vbus", &S::vbus, kSkipIfNone),
  };
};

template <>
struct base::json::Describe<corvane::ChargePolicy> {
  using S = corvane::ChargePolicy;
  static constexpr std::string_view name = "ChargePolicy";
  static constexpr auto fields = std::tuple{
      field("charge_limit_ma", &S::charge_limit_ma, kSkipIfNone),
      field("charge_current_ma", &S::charge_current_ma, kSkipIfNone),
      field("charge_state", &S::charge_state, kSkipIfNone),
  };
};

namespace corvane::detail {
// The sample's fields in their JSON order, read by the description; written the same way with an
// empty `errors` left out.
struct SampleFields {
  uint64_t t = 0;
  HalfSample left;
  HalfSample right;
  std::optional<uint8_t> combinedSoc;
  std::optional<ChargePolicy> usb;
  std::vector<std::string> errors;
};
}  // namespace corvane::detail

template <>
struct base::json::Describe<corvane::detail::SampleFields> {
  using S = corvane::detail::SampleFields;
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields = std::tuple{
      field("t", &S::t),
      field("left", &S::left),
      field("right", &S::right),
      field("combinedSoc", &S::combinedSoc, kSkipIfNone),
      field("usb", &S::usb, kSkipIfNone),
      field("errors", &S::errors),
  };
};

template <>
struct base::json::Codec<corvane::Sample> {
  [[nodiscard]] static std::expected<corvane::Sample, Error> read(const Value& v, const Context& ctx);
  static Json write(const corvane::Sample& s);
  static void write_text(std::string& out, const corvane::Sample& s);
};

template <>
struct framework::TsName<corvane::Sample> {
  static std::string ts(TsTypes& types) { return types.ref<corvane::detail::SampleFields>(); }
};
