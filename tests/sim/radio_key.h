#pragma once
// The radio release key pair this build made: test programs that link corvane_sim_radio_key carry
// its public half as dorn::update::radio_release_key() and sign with the secret half, e.g.
// `minisign -S -H -s <radio_signing_key()> -m file`.
#include <string>

namespace sim {

// The path of the secret key file (no password).
std::string radio_signing_key();

}  // namespace sim
