#pragma once
// The Vexa service as the e2e launcher's virtual keyboards know it, on one FakeService: each
// keyboard's layout revision (the ids of its handshake) answers the GraphQL layout request and the
// latest-firmware address; the start-up data is a small key-data document. Other ids get the
// service's "no such layout" answers (a null layout, a 404).

#include <string>
#include <vector>

#include "sim/fake_service.h"

namespace sim {

struct SiteLayout {
  std::string layout_id;
  std::string revision_id;
  std::string title;
};

// The path of the start-up data on the site.
inline constexpr std::string_view kStartupDataPath = "/corvane-startup-data.json";

// The "data" member of the GraphQL reply for one revision: two layers, a few keys.
std::string site_layout_json(const SiteLayout& layout);

// Routes `service` for these layouts.
void serve_vexa_site(FakeService& service, std::vector<SiteLayout> layouts);

}  // namespace sim
