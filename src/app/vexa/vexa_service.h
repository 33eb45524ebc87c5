#pragma once
// Where the application reaches the Vexa service. The shipped program registers the service's own
// origins; a test registers its local ones first (a state is never replaced).

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "cvn/cloud/service.h"
#include "framework/app.h"

namespace corvane {

// The activity log's target for what the user did or saw with Vexa.
inline constexpr std::string_view kVexaActivity = "corvane::vexa";

struct VexaService {
  static constexpr std::string_view kTypePath = "corvane_lib::vexa::VexaService";
  cvn::cloud::Origins origins;
  base::Clock* clock = &base::real_clock();  // the service calls' time-outs
};

// The API origins to try, production first, staging second when the setting `vexa_staging` is on
// (a missing settings state counts as off). Read anew on every call.
std::vector<std::string> vexa_base_url(const framework::App& app);

// Setup step: registers `VexaService` with the shipped origins unless one is registered.
void setup_vexa_service(const framework::App& app);

}  // namespace corvane
