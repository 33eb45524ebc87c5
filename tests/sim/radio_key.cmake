# Makes a minisign key pair in DIR (radio.pub, radio.key, no password) and writes radio_key.cpp with
# the public key file's base64 text as the radio release key, and the secret key's path for tests.
file(MAKE_DIRECTORY ${DIR})
file(REMOVE ${DIR}/radio.pub ${DIR}/radio.key)
execute_process(COMMAND minisign -G -W -p ${DIR}/radio.pub -s ${DIR}/radio.key
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "minisign -G failed: ${err}")
endif()
execute_process(COMMAND base64 -w0 ${DIR}/radio.pub OUTPUT_VARIABLE text RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "base64 failed")
endif()
file(WRITE ${DIR}/radio_key.cpp.tmp "// Made by tests/sim/radio_key.cmake.
#include \"dorn/update/radio_key.h\"
#include \"sim/radio_key.h\"

namespace dorn::update {

std::string_view radio_release_key() { return \"${text}\"; }

}  // namespace dorn::update

namespace sim {

std::string radio_signing_key() { return \"${DIR}/radio.key\"; }

}  // namespace sim
")
file(RENAME ${DIR}/radio_key.cpp.tmp ${DIR}/radio_key.cpp)
