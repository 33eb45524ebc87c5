/*
 * Each of the three radio-offer commands ignores its arguments and replies with unavailable under
 * its own command name.
 */
#include "app/radio.h"

namespace corvane {

CommandResult get_radio_offer(RadioState&, SettingsStore&) { return unavailable("get_radio_offer"); }
CommandResult last_radio_offer(RadioState&) { return unavailable("last_radio_offer"); }
CommandResult dismiss_radio_offer(std::string, const framework::App&, SettingsStore&) {
  return unavailable("dismiss_radio_offer");
}

}  // namespace corvane
