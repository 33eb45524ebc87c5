#pragma once
// The firmware update engine's radio state: the radio release prepared for flashing, the offer
// shown to the user and when the releases were last checked.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/sync.h"

namespace corvane {

struct RadioFields {
  std::optional<std::string> prepared_release;
  std::optional<std::string> offer;  // the offered version
  // Unset until a release check has run; a check that found nothing sets it too.
  std::optional<std::chrono::system_clock::time_point> checked_at;
};

struct RadioState {
  static constexpr std::string_view kTypePath = "corvane_lib::radio::RadioState";
  base::Mutex<RadioFields> inner;
};

// The payload of "radio-offer": newer radio firmware for a keyboard; null when nothing is offered.
struct RadioOffer {
  std::string device_id;
  std::string version;
  std::optional<std::string> notes;
  bool needs_cable = false;
  bool operator==(const RadioOffer&) const = default;
};

}  // namespace corvane

template <>
struct base::json::Describe<corvane::RadioOffer> {
  using T = corvane::RadioOffer;
  static constexpr std::string_view name = "RadioOffer";
  static constexpr auto fields = std::tuple{field("device_id", &T::device_id), field("version", &T::version),
                                            field("notes", &T::notes), field("needs_cable", &T::needs_cable)};
};

#include "app/connection/device.h"
#include "app/shell/command_result.h"
#include "app/shell/events.h"
#include "cvn/transport/session.h"
#include "framework/app.h"

namespace corvane {

struct SettingsStore;

// The radio firmware check of a connected keyboard whose left half reported its radio version,
// started by the live session's owner; nobody waits for it. It compares with the radio release
// once the firmware update engine offers radio updates; until then it ends at once.
void check_radio_firmware(const framework::App& app, DeviceId id, Transport transport,
                          cvn::transport::event::RadioInfo info);

// get_radio_offer, last_radio_offer, dismiss_radio_offer.
CommandRows radio_commands();
// "radio-offer".
EventRows radio_events();

// After the radio firmware was written: the offer is dropped and the interface told (null).
void withdraw_radio_offer(const framework::App& app);

// Setup step: registers `RadioState`.
void setup_radio(const framework::App& app);

}  // namespace corvane
