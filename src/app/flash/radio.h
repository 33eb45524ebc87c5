#pragma once
// The firmware update engine's radio state: the radio release prepared for flashing, the offer
// shown to the user and when the releases were last checked.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace corvane

#include "app/connection/device.h"
#include "app/shell/command_result.h"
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

// Setup step: registers `RadioState`.
void setup_radio(const framework::App& app);

}  // namespace corvane
