/*
 * Picks Vexa base URLs from the registered origins, staging only when a settings store exists and
 * asks for it; setup registers the default origins.
 */
#include "app/vexa/vexa_service.h"

#include "app/common/settings.h"

namespace corvane {

std::vector<std::string> vexa_base_url(const framework::App& app) {
  const auto* settings = app.try_state<SettingsStore>();
  bool staging = settings && settings->vexa_staging();
  return cvn::cloud::base_urls(app.state<VexaService>().origins, staging);
}

void setup_vexa_service(const framework::App& app) { app.emplace<VexaService>(cvn::cloud::default_origins()); }

}  // namespace corvane
