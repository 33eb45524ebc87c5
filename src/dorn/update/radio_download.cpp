/*
 * Fetches the radio firmware release: it looks up the latest release in the feed, downloads its
 * file, checks the minisign signature against the built-in key, and only then parses the bundle
 * and describes its images. Every failure is flattened into one text for the user.
 */
#include "dorn/update/radio_download.h"

#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/minisign.h"
#include "base/utf8.h"
#include "dorn/update/radio_key.h"

namespace dorn::update {

namespace {

// Writes the whole error chain out as the single failure text.
std::unexpected<std::string> download_failure(const ErrorChain& chain) { return std::unexpected(full_text(chain)); }

std::unexpected<std::string> no_radio_release() {
  return std::unexpected(
      fmt::format("The update server has no {}.", "radio firmware release for the Wireless Pellion"));
}

}  // namespace

std::expected<RadioRelease, std::string> download_radio_release(const FeedClient& client) {
  auto looked_up = fetch_radio_release(client);
  if (!looked_up) return download_failure(looked_up.error());
  // The lookup succeeded, but the feed names no release.
  if (!looked_up->has_value()) return no_radio_release();
  Release release = std::move(**looked_up);

  // The status comes before the body: a refused download is not read, whatever its size.
  auto reply = feed_get(client, release.url);
  if (!reply) return download_failure(feed_request_error(reply.error()));
  if (long status = reply->status(); status < 200 || status > 299)
    return std::unexpected(fmt::format("The download failed (HTTP {}).", status));
  auto file = reply->read_body(kRadioBundleCap);
  if (!file) return download_failure(release_request_error(file.error()));
  // This is a byte view over the downloaded text, made without copying, for both the signature
  // check and the bundle reader.
  const auto bytes = std::span(reinterpret_cast<const uint8_t*>(file->data()), file->size());

  // Nothing is read from the file before its signature holds; why it does not is no help to the user.
  if (!base::minisign::verify(radio_release_key(), release.signature, bytes))
    return std::unexpected(std::string("The download's signature does not match. Nothing was changed."));

  auto bundle = read_bundle(bytes);
  if (!bundle) {
    auto chain = context_error_value(fmt::format("Cannot read the bundle Radio firmware {}", release.version),
                                     bundle.error());
    // The bundle error is wrapped in a context naming the release version and tagged as a Bundle
    // error; only the resulting message is returned.
    Tagged marker{UpdateErrorKind{UpdateErrorKind::Tag::Bundle, {}}, std::nullopt, std::move(chain)};
    return std::unexpected(update_error_from(tagged_error(std::move(marker))).message);
  }

  std::optional<std::string> notes;
  if (release.notes) {
    // Notes that are entirely white space become none rather than an empty string.
    if (auto trimmed = base::trim_white_space(*release.notes); !trimmed.empty()) notes = std::string(trimmed);
  }
  // The descriptor records its source as Radio with the release version, and it is built before
  // that version is moved into the result.
  auto descriptor = describe_bundle_images(*bundle, core::FirmwareSource{core::FirmwareSource::Radio{release.version}});
  return RadioRelease{.descriptor = std::move(descriptor),
                      .version = std::move(release.version),
                      .notes = std::move(notes),
                      .bundle = std::move(*bundle)};
}

}  // namespace dorn::update
