/*
 * Downloads Vexa firmware in two phases. A plan_for overload, picked by the source's kind, fixes
 * the model slug, layout, optional revision, query suffix, servers to try and the keyboard's
 * current revision. try_servers then runs fetch_from on each server, which resolves the revision,
 * downloads the body and parses it as an image. A failing step carries a StepFailure whose context
 * is logged and which failure_sentence turns into one of three user sentences. Revision notes are
 * fetched afterwards from the server that answered, and their failure only leaves a note empty.
 */
#include "cvn/cloud/firmware_download.h"

#include <span>
#include <utility>

#include "base/log.h"
#include "base/utf8.h"
#include "cvn/cloud/account.h"
#include "dorn/vexa_api/queries.h"

namespace cvn::cloud {

namespace {

constexpr std::string_view kLog = "cvn_transport::native::flash";

constexpr std::string_view kNoLayoutSentence = "Vexa has no layout at that link. Check the link and try again.";
constexpr std::string_view kOfflineSentence = "Couldn't reach Vexa. Check your internet connection and try again.";
constexpr std::string_view kUnreadableSentence = "Vexa sent a firmware Corvane can't read. Try again later.";

// Quarrender boards with this product id take the alternative build.
constexpr uint16_t kAltBuildPid = 0x1972;

// revision empty means the newest is resolved; suffix always points at a string literal, so it
// outlives the plan; current is set only when the connected keyboard was asked about.
struct DownloadPlan {
  std::string slug;
  std::string layout;
  std::optional<std::string> revision;
  std::string_view suffix;
  std::vector<std::string> servers;
  std::optional<std::string> current;
};

// A failure of one step, with the step's context sentence.
struct StepFailure {
  std::string_view context;
  dorn::vexa_api::VexaFetchError error;
  // Set when the body passed kVexaFirmwareCap, so the user hears the firmware is unreadable rather
  // than that Vexa is offline.
  bool oversized_firmware = false;
};

// Logs the failure and gives its sentence for the user.
std::string failure_sentence(const StepFailure& f) {
  base::warn(kLog, "{}: {}", f.context, f.error.text());
  // Order matters: firmware problems win over status, then a 404 means no layout, and everything
  // else (network errors, 500s) reads as offline.
  if (f.oversized_firmware || f.error.kind == dorn::vexa_api::VexaFetchError::Kind::Firmware)
    return std::string(kUnreadableSentence);
  if (f.error.status() == 404) return std::string(kNoLayoutSentence);
  return std::string(kOfflineSentence);
}

// Tries each server in turn: the first success ends the loop, a 404 moves on (the first one kept),
// any other failure ends it. Gives the value with the server that answered.
template <class T, class Step>
std::expected<std::pair<T, std::string>, StepFailure> try_servers(const std::vector<std::string>& servers, Step step) {
  std::optional<StepFailure> first_missing;
  for (const std::string& server : servers) {
    std::expected<T, StepFailure> r = step(server);
    if (r) return std::pair<T, std::string>{std::move(*r), server};
    // Only a 404 moves to the next server: with servers A and B, A giving 404 and B giving 404
    // returns A's failure, while A giving 500 stops at A without trying B.
    if (r.error().error.status() != 404) return std::unexpected(std::move(r).error());
    base::info(kLog, "{} has no such layout", server);
    if (!first_missing) first_missing = std::move(r).error();
  }
  // Reached only when servers is empty, since every other path returns inside the loop.
  if (!first_missing)
    return std::unexpected(StepFailure{"could not check for updates", dorn::vexa_api::VexaFetchError::from_network(
                                                                          dorn::net::HttpError{.detail = "no server"})});
  return std::unexpected(std::move(*first_missing));
}

struct Fetched {
  dorn::core::FirmwareImage image;
  std::string revision;
};

std::expected<Fetched, StepFailure> fetch_from(const std::string& server, const DownloadPlan& plan,
                                               base::Clock& clock) {
  using dorn::vexa_api::VexaFetchError;
  constexpr std::string_view kResolving = "could not resolve the layout's revision";
  constexpr std::string_view kDownloading = "could not download the firmware";
  auto revision = dorn::vexa_api::fetch_latest_firmware(server, plan.slug, plan.layout, plan.revision, clock);
  if (!revision) return std::unexpected(StepFailure{kResolving, std::move(revision).error()});
  // The resolved revision goes into the next URL's path, so it must pass check_link_id first.
  if (!check_link_id(*revision, "revision")) {
    // The service's answer goes into the next address: anything but an id is an unreadable reply.
    return std::unexpected(StepFailure{
        kResolving, VexaFetchError::from_network(dorn::net::decode_error(
                        "the latest revision is no revision id", fmt::format("{}/firmware/latest", server)))});
  }
  // For server S, revision r1 and a Quarrender link this is S/firmware/r1?collate=true; encoding
  // keeps the revision to one path segment.
  std::string url =
      fmt::format("{}/firmware/{}{}", server, dorn::net::encode_path_segment(*revision), plan.suffix);
  auto reply = dorn::vexa_api::blocking_get(url, clock);
  if (!reply) return std::unexpected(StepFailure{kDownloading, VexaFetchError::from_network(reply.error())});
  // Statuses 400 to 599 become status errors; anything else, a 3xx included, goes on to read the
  // body.
  if (reply->status() >= 400 && reply->status() <= 599)
    return std::unexpected(
        StepFailure{kDownloading, VexaFetchError::from_network(dorn::net::status_error(reply->status(), url))});
  // Reads at most kVexaFirmwareCap bytes; a TooLarge error is flagged as oversized.
  auto body = reply->read_body(kVexaFirmwareCap);
  if (!body) {
    const bool oversized = body.error().kind == dorn::net::HttpError::Kind::TooLarge;
    return std::unexpected(StepFailure{kDownloading, VexaFetchError::from_network(body.error()), oversized});
  }
  auto image = dorn::core::FirmwareImage::parse(std::span(reinterpret_cast<const uint8_t*>(body->data()), body->size()));
  // A parse failure becomes a firmware error, which failure_sentence also maps to the unreadable
  // sentence.
  if (!image) return std::unexpected(StepFailure{kDownloading, VexaFetchError::from_firmware(image.error())});
  base::info(kLog, "Vexa answered from {}", server);
  return Fetched{std::move(*image), std::move(*revision)};
}

// A missing note is logged and given as none; it never fails the download.
std::optional<std::string> revision_note(const std::string& server, const DownloadPlan& plan,
                                         const std::string& revision, base::Clock& clock) {
  auto title = dorn::vexa_api::fetch_revision_title(server, plan.layout, revision, plan.slug, clock);
  if (!title) {
    base::warn(kLog, "no note for revision {}: {}", revision, title.error().text());
    return std::nullopt;
  }
  return std::move(*title);
}

std::expected<DownloadPlan, std::string> plan_for(const std::vector<std::string>& servers,
                                                  const std::optional<LayoutIdentity>& held,
                                                  const VexaSource::LatestForConnected&, std::string_view,
                                                  base::Clock& clock) {
  // Without a connected keyboard that reports a layout there is nothing to look up.
  if (!held || held->layout_id.empty())
    return std::unexpected(std::string("Connect the keyboard you want to update before checking Vexa."));
  auto slug = firmware_geometry(held->model, held->pid);
  if (!slug) return std::unexpected(std::string("Vexa has no firmware for this keyboard model."));
  // Resolves the newest revision here, so fetch_from later asks for this fixed revision and only
  // from the one server that answered, which becomes the plan's whole server list.
  auto latest = try_servers<std::string>(servers, [&](const std::string& server) -> std::expected<std::string, StepFailure> {
    auto r = dorn::vexa_api::fetch_latest_firmware(server, *slug, held->layout_id, std::nullopt, clock);
    if (!r) return std::unexpected(StepFailure{"could not check for updates", std::move(r).error()});
    return std::move(*r);
  });
  if (!latest) return std::unexpected(failure_sentence(latest.error()));
  base::info(kLog, "Vexa answered from {}", latest->second);
  return DownloadPlan{std::string(*slug),
                      held->layout_id,
                      std::move(latest->first),
                      held->pid == kAltBuildPid ? "?alt=true" : "",
                      {std::move(latest->second)},
                      held->revision_id};
}

std::expected<DownloadPlan, std::string> plan_for(const std::vector<std::string>& servers,
                                                  const std::optional<LayoutIdentity>&, const VexaSource::Link& link,
                                                  std::string_view, base::Clock&) {
  // The alt build wins over collate: a Quarrender link with pid 0x1972 gets only ?alt=true.
  std::string_view suffix = link.pid == kAltBuildPid                          ? "?alt=true"
                            : link.link.geometry == Geometry::Quarrender ? "?collate=true"
                                                                          : "";
  std::optional<std::string> revision;
  // The word "latest" leaves the revision unset so fetch_from resolves the newest; any other value
  // is fetched as named.
  if (link.link.revision != "latest") revision = link.link.revision;
  // current stays none here, so up_to_date always comes out false for links.
  return DownloadPlan{std::string(slug(link.link.geometry)), link.link.layout, std::move(revision), suffix, servers,
                      std::nullopt};
}

std::expected<DownloadPlan, std::string> plan_for(const std::vector<std::string>& servers,
                                                  const std::optional<LayoutIdentity>&, const VexaSource::Url& url,
                                                  std::string_view configurator, base::Clock&) {
  // White space around a pasted link is trimmed before it is matched against the configurator
  // origin.
  auto parts = split_layout_url(base::trim_white_space(url.url), configurator);
  if (!parts) {
    std::string_view host = configurator;
    if (host.starts_with("https://")) host.remove_prefix(8);
    return std::unexpected(fmt::format("That isn't an Vexa layout link. Copy it from {}.", host));
  }
  // A URL carries no pid, so the only suffix here is collate for the quarrender slug.
  std::string_view suffix = parts->slug == "quarrender" ? "?collate=true" : "";
  return DownloadPlan{std::move(parts->slug), std::move(parts->layout), std::move(parts->revision), suffix, servers,
                      std::nullopt};
}

}  // namespace

std::expected<VexaDownload, std::string> download_vexa_firmware(const std::vector<std::string>& servers,
                                                                 const std::optional<LayoutIdentity>& held,
                                                                 const VexaSource& source,
                                                                 std::string_view configurator, base::Clock& clock) {
  // std::visit calls the plan_for overload matching the source's alternative; each overload leaves
  // unused the arguments its case does not need.
  auto plan = std::visit([&](const auto& s) { return plan_for(servers, held, s, configurator, clock); }, source.value);
  if (!plan) return std::unexpected(std::move(plan).error());
  auto fetched = try_servers<Fetched>(plan->servers, [&](const std::string& server) { return fetch_from(server, *plan, clock); });
  if (!fetched) return std::unexpected(failure_sentence(fetched.error()));
  auto& [firmware, server] = *fetched;
  VexaDownload download;
  download.firmware = dorn::core::firmware_info(
      firmware.image, dorn::core::FirmwareSource{dorn::core::FirmwareSource::Vexa{plan->layout, firmware.revision}});
  download.image = std::move(firmware.image);
  download.layout_id = plan->layout;
  download.revision_id = firmware.revision;
  // Notes are asked of the server that delivered the firmware, not the first one listed.
  download.note = revision_note(server, *plan, download.revision_id, clock);
  if (plan->current) download.current_note = revision_note(server, *plan, *plan->current, clock);
  download.current_revision_id = plan->current;
  // A none current never equals the fetched revision, so this is true only when the keyboard
  // already runs exactly that revision.
  download.up_to_date = plan->current == download.revision_id;
  return download;
}

}  // namespace cvn::cloud
