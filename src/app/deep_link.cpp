#include "app/deep_link.h"

namespace corvane {

// Link handling comes with the desktop integration; until then only the state exists.
void setup_deep_links(const framework::App& app) { app.manage(PendingLink{}); }

CommandResult take_flash_link(PendingLink&) { return unavailable("take_flash_link"); }

}  // namespace corvane
