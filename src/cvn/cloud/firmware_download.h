#pragma once
// The firmware Vexa built for a layout revision, downloaded for the flash page: which layout,
// revision and model slug to ask for (from the keyboard in hand, a corvane://flash link or a layout
// link from the configurator's web site), the newest revision when none is named, the firmware
// itself read as an image, and the revision notes. Blocking; failures are user sentences.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "cvn/cloud/flash_link.h"
#include "cvn/cloud/latest_revision.h"
#include "dorn/core/firmware/descriptor.h"
#include "dorn/core/firmware/image.h"
#include "dorn/net/http.h"

namespace cvn::cloud {

struct VexaSource {
  struct LatestForConnected {
    bool operator==(const LatestForConnected&) const = default;
  };
  struct Url {
    std::string url;
    bool operator==(const Url&) const = default;
  };
  struct Link {
    FlashLink link;
    uint16_t pid = 0;
    bool operator==(const Link&) const = default;
  };
  std::variant<LatestForConnected, Url, Link> value;
  bool operator==(const VexaSource&) const = default;
};

// The firmware is held in memory whole; a larger body is no firmware Corvane reads.
inline constexpr size_t kVexaFirmwareCap = 4 * dorn::net::kMiB;

// What a download tells of the firmware and the revisions, as the flash view shows it: the revision
// fetched with its note, and the revision the keyboard in hand runs (only when its newest revision
// was asked for) with its note.
struct VexaRevisions {
  dorn::core::FirmwareDescriptor firmware;
  std::string layout_id;
  std::string revision_id;
  std::optional<std::string> note;
  std::optional<std::string> current_revision_id;
  std::optional<std::string> current_note;
  bool up_to_date = false;
};

struct VexaDownload : VexaRevisions {
  dorn::core::FirmwareImage image;
};

// `servers` in the order to try, never empty; `held` the keyboard in hand (an empty layout id counts
// as none); `configurator` the web site's origin that layout links must start with.
[[nodiscard]] std::expected<VexaDownload, std::string> download_vexa_firmware(
    const std::vector<std::string>& servers, const std::optional<LayoutIdentity>& held, const VexaSource& source,
    std::string_view configurator, base::Clock& clock = base::real_clock());

}  // namespace cvn::cloud
