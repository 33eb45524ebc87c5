#pragma once
// The radio firmware release of the Wireless Pellion, fetched whole: the feed names the file and
// its signature, the file is checked against the built-in release key and only then read as an
// NRVB bundle. Blocks for both requests (the lookup, then the file), so callers run it on the
// blocking pool. Keeps nothing.

#include <expected>
#include <optional>
#include <string>

#include "dorn/core/firmware/descriptor.h"
#include "dorn/update/bundle.h"
#include "dorn/update/cloud.h"

namespace dorn::update {

// The release file is held in memory whole up to this size.
inline constexpr size_t kRadioBundleCap = 16 * net::kMiB;

struct RadioRelease {
  core::FirmwareDescriptor descriptor;  // the bundle's images, source Radio {version}
  std::string version;
  std::optional<std::string> notes;  // trimmed; none when absent or blank
  Bundle bundle;
};

// The release through `client` (download_client: 300 s per request). A failure is one text: the
// error chain written out, each context followed by ": " and its cause.
[[nodiscard]] std::expected<RadioRelease, std::string> download_radio_release(const FeedClient& client);

}  // namespace dorn::update
