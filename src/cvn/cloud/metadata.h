#pragma once
// The start-up metadata: the key-data document downloaded from the configurator's web site on
// every call, with the last good download kept as "metadata.json" for when the site cannot be
// reached.
//
// The cache file is replaced only by a download that reads as a key-data document: a page that
// is something else (a captive portal's, answered with 200) fails the call and leaves the last
// good file in place.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "cvn/cloud/key_data.h"

namespace cvn::cloud {

// "{version}-linux": how the start-up data request names this release.
std::string release_text(std::string_view version);

// The document, or the user text of the failure: the download's, or the reader's when the
// downloaded text does not read.
[[nodiscard]] std::expected<Document, std::string> load_metadata(const std::filesystem::path& cache,
                                                                 std::string_view startup_data,
                                                                 std::string_view version,
                                                                 base::Clock& clock = base::real_clock());

}  // namespace cvn::cloud
