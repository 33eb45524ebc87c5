// flash_prepare_vexa: the firmware Vexa built for a layout revision, downloaded and prepared for a
// flash, with the revision details the flash view shows.

#include <fmt/format.h>

#include "app/connection/connection.h"
#include "app/flash/flash.h"
#include "app/vexa/vexa.h"
#include "app/vexa/vexa_service.h"
#include "base/activity_log.h"
#include "cvn/cloud/flash_link.h"

namespace corvane {

namespace {

// The flash link argument before its link is parsed.
struct LinkArgument {
  uint16_t pid = 0;
  std::string link;
};

}  // namespace
}  // namespace corvane

template <>
struct base::json::Describe<corvane::LinkArgument> {
  using L = corvane::LinkArgument;
  static constexpr std::string_view name = "LinkArgument";
  // Both members must be present for the link variant to read.
  static constexpr auto fields = std::tuple{field("pid", &L::pid, kRequired), field("link", &L::link, kRequired)};
};

namespace base::json {

// Reads the source in the page's enum shape: a bare "latestForConnected" string, or an object with
// exactly one key naming the variant. For {"link": {"pid": 1, "link": text}} the inner object is
// read, the link parsed, and the result carries the parsed link with pid 1; {"url": 5} fails with
// the string reader's error.
std::expected<cvn::cloud::VexaSource, Error> Codec<cvn::cloud::VexaSource>::read(const Value& v, const Context& ctx) {
  using S = cvn::cloud::VexaSource;
  // Builds the unknown-variant error at the given offset, listing the three names.
  auto unknown = [&](std::string_view name, size_t at) {
    return std::unexpected(
        ctx.error(fmt::format("unknown variant `{}`, expected one of `latestForConnected`, `url`, `link`", name), at));
  };
  if (v.kind == Value::Kind::String) {
    if (v.string == "latestForConnected") return S{S::LatestForConnected{}};
    // A bare "url" or "link" is refused as the wrong type, since those variants need a value.
    if (v.string == "url" || v.string == "link")
      return std::unexpected(ctx.invalid_type(v, "a variant with a value"));
    return unknown(v.string, v.offset);
  }
  if (v.kind != Value::Kind::Object) return std::unexpected(ctx.invalid_type(v, "enum VexaSource"));
  // {} and objects with two keys are both refused here, before any key is looked at.
  if (v.members.size() != 1)
    return std::unexpected(ctx.error("invalid value: map, expected map with a single key", v.offset));
  const auto& [key, inner] = v.members.front();
  if (key == "latestForConnected") {
    // Only null is accepted as the unit value, matching {"latestForConnected": null}.
    if (!inner.is_null()) return std::unexpected(ctx.invalid_type(inner, "unit variant"));
    return S{S::LatestForConnected{}};
  }
  if (key == "url") {
    auto text = json::read<std::string>(inner, ctx);
    if (!text) return std::unexpected(std::move(text).error());
    return S{S::Url{std::move(*text)}};
  }
  if (key == "link") {
    auto argument = json::read<corvane::LinkArgument>(inner, ctx);
    if (!argument) return std::unexpected(std::move(argument).error());
    auto link = cvn::cloud::parse_flash_link(argument->link);
    // The parser's refusal text becomes a read error placed at the inner value's offset.
    if (!link) return std::unexpected(ctx.error(link.error().text(), inner.offset));
    return S{S::Link{std::move(*link), argument->pid}};
  }
  // The offset of the first key is used when known, else no offset.
  return unknown(key, v.key_offsets.empty() ? kNoOffset : v.key_offsets.front());
}

}  // namespace base::json

namespace corvane {

std::expected<VexaPrepareReply, std::string> prepare_vexa_firmware(const framework::App& app,
                                                                   const cvn::cloud::VexaSource& source) {
  // The held keyboard's layout wins over the connected one's; an empty layout id names none.
  auto named = [](std::optional<LayoutIdentity> layout) {
    return layout && !layout->layout_id.empty() ? std::move(layout) : std::nullopt;
  };
  // FlashRun must be registered; a missing layout falls back to the connection snapshot and may
  // stay empty, which download_vexa_firmware receives as is.
  std::optional<LayoutIdentity> held = named(app.state<FlashRun>().prepared_layout());
  if (!held) held = named(connection_snapshot(app));
  const auto servers = vexa_base_url(app);
  const auto& service = app.state<VexaService>();
  auto download =
      cvn::cloud::download_vexa_firmware(servers, held, source, service.origins.configurator, *service.clock);
  if (!download) {
    // The download error text is logged as the detail and returned unchanged.
    base::push_log_entry(base::LogLevel::Warn, kVexaActivity, "Couldn't get the firmware from Vexa", download.error());
    return std::unexpected(std::move(download).error());
  }
  // The reply is copied before the image is moved out of the download.
  VexaPrepareReply reply = *download;
  auto prepared =
      std::make_shared<const PreparedFirmware>(PreparedFirmware{download->firmware, std::move(download->image)});
  // A false result from prepare_firmware is reported as a running flash.
  if (!prepare_firmware(app, std::move(prepared))) return std::unexpected(std::string("A flash is already running."));
  return reply;
}

}  // namespace corvane
