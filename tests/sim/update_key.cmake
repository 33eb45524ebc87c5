# Makes a minisign key pair in DIR (update.pub, update.key, no password) and writes update_key.cpp
# with the public key file's base64 text as the application update key the tests' updater
# settings carry, and the secret key's path to sign test update files with.
file(MAKE_DIRECTORY ${DIR})
file(REMOVE ${DIR}/update.pub ${DIR}/update.key)
execute_process(COMMAND minisign -G -W -p ${DIR}/update.pub -s ${DIR}/update.key
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "minisign -G failed: ${err}")
endif()
execute_process(COMMAND base64 -w0 ${DIR}/update.pub OUTPUT_VARIABLE text RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "base64 failed")
endif()
file(WRITE ${DIR}/update_key.cpp.tmp "// Made by tests/sim/update_key.cmake.
#include \"sim/update_key.h\"

namespace sim {

std::string update_public_key() { return \"${text}\"; }
std::string update_signing_key() { return \"${DIR}/update.key\"; }

}  // namespace sim
")
file(RENAME ${DIR}/update_key.cpp.tmp ${DIR}/update_key.cpp)
