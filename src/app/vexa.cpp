#include "app/vexa.h"

namespace corvane {

CommandResult get_layout(const framework::App&, std::string, std::string, std::string, Cache&, AccountStore&,
                         PrivateLayouts&) {
  return unavailable("get_layout");
}
CommandResult get_metadata(const framework::App&, Cache&) { return unavailable("get_metadata"); }
CommandResult get_key_icon(const framework::App&, std::string, std::string, Cache&) {
  return unavailable("get_key_icon");
}
CommandResult flash_check_vexa(const framework::App&, Cache&) { return unavailable("flash_check_vexa"); }

}  // namespace corvane
