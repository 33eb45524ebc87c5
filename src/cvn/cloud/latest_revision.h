#pragma once
// Which revision of a layout is the latest one to flash: the geometry slug of the keyboard's model,
// then each service origin in turn until one answers (a 404 moves on to the next).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "dorn/core/device_table.h"

namespace cvn::cloud {

// The layout a firmware was built from, as the keyboard or the prepared firmware names it.
struct LayoutIdentity {
  std::string layout_id;
  std::string revision_id;
  uint16_t pid = 0;
  std::optional<dorn::core::KeyboardModel> model;
};

struct LatestRevision {
  std::string geometry;  // the slug asked with
  std::string revision;
};

// The geometry slug the service files a model's firmware under; none without a model.
std::optional<std::string_view> firmware_geometry(std::optional<dorn::core::KeyboardModel> model, uint16_t pid);

// Blocking. Errors are user texts: no model, no layout at any origin (404), or the service out of
// reach.
[[nodiscard]] std::expected<LatestRevision, std::string> find_latest_revision(
    const LayoutIdentity& layout, const std::vector<std::string>& origins, base::Clock& clock = base::real_clock());

}  // namespace cvn::cloud
