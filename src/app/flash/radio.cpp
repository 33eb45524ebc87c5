#include "app/flash/radio.h"

#include "app/shell/settings.h"
#include "base/log.h"
#include "framework/runtime.h"

namespace corvane {

CommandRows radio_commands() {
  using base::json::Json;
  const State<RadioState> radio{"radio"};
  CommandRows rows;
  rows.push_back(command<Json>(
      "get_radio_offer", Pool::Main, [](RadioState&, SettingsStore&) { return unavailable("get_radio_offer"); }, radio,
      State<SettingsStore>{"settings"}));
  rows.push_back(command<Json>("last_radio_offer", Pool::Main, [](RadioState&) { return unavailable("last_radio_offer"); },
                               radio));
  rows.push_back(command<Json>(
      "dismiss_radio_offer", Pool::Main,
      [](std::string, const framework::App&, SettingsStore&) { return unavailable("dismiss_radio_offer"); },
      Arg<std::string>{"version"}, AppRef{}, State<SettingsStore>{"settings"}));
  return rows;
}

void check_radio_firmware(const framework::App& app, DeviceId id, Transport transport,
                          cvn::transport::event::RadioInfo info) {
  if (!info.left || !app.try_state<RadioState>()) return;
  framework::spawn_blocking([id = std::move(id), transport, version = info.left->version] {
    base::debug("corvane_lib::radio", "radio firmware {} of {} ({}): no radio release to compare with", version, id,
                transport == Transport::Usb ? "USB" : "Bluetooth");
  });
}

void setup_radio(const framework::App& app) { app.emplace<RadioState>(); }

EventRows radio_events() { return {event<std::optional<RadioOffer>>("radio-offer")}; }

void withdraw_radio_offer(const framework::App& app) {
  app.state<RadioState>().inner.lock()->offer.reset();
  send_event(app, "radio-offer", nullptr);
}

}  // namespace corvane
