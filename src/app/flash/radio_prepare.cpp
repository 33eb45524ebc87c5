// flash_prepare_radio: the radio release on the feed, downloaded, its signature checked, and its
// bundle prepared for the wireless update.

#include <fmt/format.h>

#include "app/flash/flash.h"
#include "app/flash/radio.h"
#include "app/common/config.h"
#include "base/activity_log.h"
#include "dorn/update/cloud.h"
#include "dorn/update/mcuboot.h"
#include "dorn/update/radio_download.h"
#include "dorn/update/release.h"

namespace corvane {

std::expected<RadioPrepareReply, std::string> flash_prepare_radio(const framework::App& app) {
  constexpr std::string_view kUpdateActivity = "corvane::update";
  auto& radio = app.state<RadioState>();
  auto download = dorn::update::download_radio_release(
      dorn::update::download_client(radio.feed, kVersion, *radio.clock));
  if (!download) {
    base::push_log_entry(base::LogLevel::Warn, kUpdateActivity, "Couldn't get the radio firmware", download.error());
    return std::unexpected(std::move(download).error());
  }
  base::push_log_entry(base::LogLevel::Info, kUpdateActivity,
                       fmt::format("Downloaded radio firmware {}", download->version));

  // The keyboard is recognised by the images' hashes; a bundle without them leaves the last ones.
  auto left = dorn::update::image_hash(download->bundle.left_image);
  auto right = dorn::update::image_hash(download->bundle.right_image);
  if (left && right) {
    const auto* source = std::get_if<dorn::core::FirmwareSource::Radio>(&download->descriptor.source.value);
    radio.inner.lock()->prepared =
        PreparedRadio{source ? source->version : download->version, std::move(*left), std::move(*right)};
  }

  RadioPrepareReply reply{download->descriptor, download->version, download->notes};
  auto prepared = std::make_shared<const PreparedFirmware>(
      PreparedFirmware{std::move(download->descriptor), std::move(download->bundle)});
  if (!prepare_firmware(app, std::move(prepared))) return std::unexpected(std::string("A flash is already running."));
  return reply;
}

}  // namespace corvane
