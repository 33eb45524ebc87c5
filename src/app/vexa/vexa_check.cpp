// flash_check_vexa: the newest revision of the layout about to be flashed (or running) at the
// service origins, logged, and offered with its title when it is a different one.

#include <fmt/format.h>

#include "app/connection/connection.h"
#include "app/connection/device_map.h"
#include "app/flash/flash.h"
#include "app/vexa/vexa.h"
#include "app/vexa/vexa_account.h"
#include "app/vexa/vexa_service.h"
#include "base/activity_log.h"
#include "base/utf8.h"
#include "cvn/cloud/account.h"
#include "cvn/cloud/latest_revision.h"
#include "cvn/cloud/layout_cache.h"

namespace corvane {

namespace {

// "Some(Pellion)" or "None", as the log's detail names the model.
std::string model_text(std::optional<dorn::core::KeyboardModel> model) {
  if (!model) return "None";
  for (const auto& [value, name] : base::json::DescribeEnum<dorn::core::KeyboardModel>::variants)
    if (value == *model) return fmt::format("Some({})", name);
  return "None";
}

std::string describe_check(const LayoutIdentity& layout) {
  return fmt::format("layout {}, running revision {}, model {}, pid {:#06x}", layout.layout_id, layout.revision_id,
                     model_text(layout.model), layout.pid);
}

// A title of white space only counts as none.
std::optional<std::string> trimmed_title(std::string_view title) {
  std::string_view trimmed = base::trim_white_space(title);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::expected<std::optional<NewerRevision>, std::string> check_vexa_revision(Cache& cache, FlashRun& flash,
                                                                              AccountStore& account,
                                                                              const framework::App& app) {
  // The prepared firmware's layout wins; each state is read on its own, one after the other. An
  // empty layout id names no layout.
  auto named = [](std::optional<LayoutIdentity> layout) {
    return layout && !layout->layout_id.empty() ? std::move(layout) : std::nullopt;
  };
  std::optional<LayoutIdentity> layout = named(flash.prepared_layout());
  if (!layout) layout = named(connection_snapshot(app));
  if (!layout) {
    base::push_log_entry(base::LogLevel::Info, kVexaActivity, "No layout known for this keyboard, Vexa not checked");
    return std::nullopt;
  }
  const std::string description = describe_check(*layout);
  const auto& service = app.state<VexaService>();
  auto latest = cvn::cloud::find_latest_revision(*layout, vexa_base_url(app), *service.clock);
  if (!latest) {
    base::push_log_entry(base::LogLevel::Warn, kVexaActivity, "Couldn't check Vexa for a newer layout",
                         fmt::format("{}: {}", description, latest.error()));
    return std::unexpected(std::move(latest).error());
  }
  const bool running = latest->revision == layout->revision_id;
  base::push_log_entry(base::LogLevel::Info, kVexaActivity,
                       running ? "Vexa's newest revision is the one running" : "Vexa has a newer revision",
                       fmt::format("{}, geometry {}, Vexa's newest {}", description, latest->geometry, latest->revision));
  if (running) return std::nullopt;

  NewerRevision newer{layout->layout_id, latest->revision, std::nullopt, std::nullopt};
  cvn::cloud::LayoutRequest request{account.token(), layout->layout_id, latest->revision,
                                   latest->geometry};
  // A failed load leaves the offer without its title; load_layout logs its own failure.
  auto loaded = cvn::cloud::load_layout(request, cache.dir,
                                       {service.origins.production, service.origins.staging}, *service.clock);
  if (loaded) {
    newer.title = trimmed_title(loaded->title);
    newer.created_at = loaded->revision.created_at;
  }
  return newer;
}

}  // namespace corvane
