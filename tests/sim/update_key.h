#pragma once
// The application update key pair this build made (corvane_sim_update_key): tests give the public
// half to the updater's settings in place of the maker's key and sign update files with the secret
// half, e.g. `minisign -S -H -s <update_signing_key()> -m file` (sim/radio_release.h).
#include <string>

namespace sim {

// Base64 of the public-key file, as the updater's settings hold it.
std::string update_public_key();
// The path of the secret key file (no password).
std::string update_signing_key();

}  // namespace sim
