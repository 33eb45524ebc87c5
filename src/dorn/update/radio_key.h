#pragma once
// The public key that radio firmware releases are signed with: the base64 text of a whole minisign
// public-key file (152 characters). It is built in and never read from elsewhere, since whatever
// could replace it would choose which firmware passes the check. The program links the maker's
// release key; test programs link one their build made.
#include <string_view>

namespace dorn::update {

[[nodiscard]] std::string_view radio_release_key();

}  // namespace dorn::update
