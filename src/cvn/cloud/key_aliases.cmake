# The key-code alias map lives in data/vexa/key_aliases.json, which the interface imports too; this
# writes it into a C++ source as one constant text. Sets cvn_key_aliases_source.
set(cvn_key_aliases_json ${PROJECT_SOURCE_DIR}/data/vexa/key_aliases.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${cvn_key_aliases_json})
file(READ ${cvn_key_aliases_json} cvn_key_aliases_text)
string(STRIP "${cvn_key_aliases_text}" cvn_key_aliases_text)
set(cvn_key_aliases_source ${CMAKE_BINARY_DIR}/generated/cvn/key_aliases.cpp)
file(CONFIGURE OUTPUT ${cvn_key_aliases_source} @ONLY CONTENT [=[
// Generated at configure time from data/vexa/key_aliases.json; do not edit.
#include "cvn/cloud/key_data.h"

namespace cvn::cloud {

// Two names of one key each: the newer or shorter name to the one the configurator's key data uses.
std::string_view alias_text() {
  static constexpr std::string_view kText = R"ALIASES(@cvn_key_aliases_text@)ALIASES";
  return kText;
}

}  // namespace cvn::cloud
]=])
