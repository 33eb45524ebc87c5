/*
 * Converts the optional freeze notice to JSON for the page: null when there is none, else its
 * device id and freeze count.
 */
#include "app/freeze.h"

namespace corvane {

base::json::Json freeze_notice_json(const std::optional<FreezeNotice>& notice) {
  // A missing notice is sent as a JSON null.
  if (!notice) return nullptr;
  return base::json::Json{{"device_id", notice->device_id}, {"freezes", notice->freezes}};
}

CommandResult save_freeze_report(const framework::App&, std::string, std::string) {
  return unavailable("save_freeze_report");
}
CommandResult send_freeze_report(const framework::App&, std::string, std::string) {
  return unavailable("send_freeze_report");
}

}  // namespace corvane
