#pragma once
// Radio firmware offers: when a connected keyboard reports the radio firmware of its halves, the
// latest release on the radio feed is compared with it and, when newer (or the same version but
// other images than the release prepared for flashing), offered to the user through "radio-offer".
// A dismissed version is not offered again.
//
// Threads: every radio report starts its own check on the blocking pool; checks may overlap, and
// the last one to finish sets the offer. RadioState is locked only to copy or store a field, never
// across the lookup, an emission or the settings' lock.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/connection/device_map.h"
#include "app/connection/listeners.h"
#include "app/flash/flash_types.h"
#include "app/common/command_result.h"
#include "app/common/events.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/sync.h"
#include "framework/app.h"

namespace corvane {

// The radio feed: the release distribution service up to the maker's organisation segment.
inline constexpr std::string_view kRadioFeed = "https://updates.corvane.app/update/norvik";

// The payload of "radio-offer" and the offer commands' reply; null when nothing is offered.
struct RadioOffer {
  std::string device_id;
  std::string version;
  std::optional<std::string> notes;  // trimmed; none when blank
  bool needs_cable = false;          // carried from the live connection as it came
  bool operator==(const RadioOffer&) const = default;
};

// The release prepared for flashing, so a keyboard that already runs it is recognised.
struct PreparedRadio {
  std::string version;
  std::vector<uint8_t> left_hash;
  std::vector<uint8_t> right_hash;
  bool operator==(const PreparedRadio&) const = default;
};

// What the latest lookup of the feed gave.
struct RadioCheck {
  enum class Kind { Never, Failed, NoRelease, Found };
  Kind kind = Kind::Never;
  std::string version;               // Found
  std::optional<std::string> notes;  // Found
};

struct RadioFields {
  std::optional<PreparedRadio> prepared;
  std::optional<RadioOffer> last_offer;
  RadioCheck check;
  base::SteadyTime checked_at{};  // of the latest completed lookup; meaningless while Never
};

// Listens to the connection: a keyboard's radio report is checked against the feed.
struct RadioState final : ConnectionListener {
  static constexpr std::string_view kTypePath = "corvane_lib::radio::RadioState";
  using Provides = framework::Provides<ConnectionListener>;
  base::Mutex<RadioFields> inner;
  std::string feed{kRadioFeed};
  // The lookups' cache ages and the feed client's deadlines.
  base::Clock* clock = &base::real_clock();

  void connection_event(const framework::App& app, const SessionNews& news) override;
};

// What a keyboard reported, for one check.
struct RadioReport {
  DeviceId device_id;
  std::string left_version;
  std::vector<uint8_t> left_hash;
  std::optional<std::vector<uint8_t>> right_tag;
  bool needs_cable = false;
};

// Starts the check of one report on the blocking pool; nobody waits for it.
void check_radio_firmware(const framework::App& app, RadioReport report);
// The check itself (blocking): the feed when the cached outcome is stale, the decision, the offer
// stored and emitted.
void run_radio_check(const framework::App& app, const RadioReport& report);

// "radio-offer" with the offer, or null.
void emit_radio_offer(const framework::App& app, const std::optional<RadioOffer>& offer);
// After the radio firmware was written: the offer is dropped and the interface told (null).
void withdraw_radio_offer(const framework::App& app);

// flash_prepare_radio's reply: the prepared bundle, the release's version and notes.
struct RadioPrepareReply {
  dorn::core::FirmwareDescriptor firmware;
  std::string version;
  std::optional<std::string> notes;
};

// Blocking. Downloads the feed's radio release, checks its signature and prepares its bundle for a
// flash, noting its images in `prepared`; the user sentence of a failed download (also logged) or
// of a refused preparation.
std::expected<RadioPrepareReply, std::string> flash_prepare_radio(const framework::App& app);

// get_radio_offer, last_radio_offer, dismiss_radio_offer, flash_prepare_radio.
CommandRows radio_commands();
// "radio-offer".
EventRows radio_events();

// Setup step: registers `RadioState`.
void setup_radio(const framework::App& app);

}  // namespace corvane

template <>
struct base::json::Describe<corvane::RadioOffer> {
  using T = corvane::RadioOffer;
  static constexpr std::string_view name = "RadioOffer";
  static constexpr auto fields = std::tuple{field("device_id", &T::device_id), field("version", &T::version),
                                            field("notes", &T::notes), field("needs_cable", &T::needs_cable)};
};

template <>
struct base::json::Describe<corvane::RadioPrepareReply> {
  using R = corvane::RadioPrepareReply;
  static constexpr std::string_view name = "RadioPrepareReply";
  static constexpr auto fields =
      std::tuple{field("firmware", &R::firmware), field("version", &R::version), field("notes", &R::notes)};
};
