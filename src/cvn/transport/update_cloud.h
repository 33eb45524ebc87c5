#pragma once
// The radio firmware feed and its releases, under the names the app uses.
#include "dorn/update/cloud.h"
#include "dorn/update/mcuboot.h"
#include "dorn/update/radio_download.h"
#include "dorn/update/release.h"

namespace cvn::transport {

using dorn::update::check_client;
using dorn::update::download_client;
using dorn::update::download_radio_release;
using dorn::update::FeedClient;
using dorn::update::full_text;
using dorn::update::fetch_radio_release;
using dorn::update::image_hash;
using dorn::update::is_newer_version;
using dorn::update::RadioRelease;
using dorn::update::Release;

}  // namespace cvn::transport
