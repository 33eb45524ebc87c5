/*
 * Returns the base64 text of the built-in minisign public key that every downloaded radio firmware
 * file is checked against.
 */
#include "dorn/update/radio_key.h"

namespace dorn::update {

std::string_view radio_release_key() {
  // minisign public key A234A32BA43DCB07
  return "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQTIzNEEzMkJBNDNEQ0IwNwpSV1FIeXoya0s2TTBvdHhq"
         "ZWdXMzcvMVpnR2JCaDJHbVQ1R0J3YnBtSFFUSkRCUTZyc3hmamV0dwo=";
}

}  // namespace dorn::update
