/*
 * Self-update for the running program, in two steps the page calls separately. check_for_update
 * asks cvn::selfupdate for an update and stores the result in PendingUpdate::found, under its
 * mutex. install_update later takes that update out, downloads it while sending "update-progress"
 * events, and then either reports the kept file or restarts the program. The settings for both
 * calls are built fresh from the app's updater configuration and the UpdateInstall fixed by
 * setup_update. build_update_install reads whatever package_type holds when it runs, so
 * set_package_type has to come first.
 */
#include "app/desktop/program_update.h"

#include "app/common/events.h"
#include "base/activity_log.h"
#include "framework/plugins.h"

namespace corvane {
namespace {

// Set once by the program's entry, before any thread starts.
std::string& package_type() {
  // A function-local static, created on first use and kept for the program's life.
  // set_package_type writes it and build_update_install reads it, with no lock around either.
  static std::string type;
  return type;
}

constexpr std::string_view kAppTarget = "corvane::app";

void update_notice(base::LogLevel level, std::string_view message, std::optional<std::string> detail = std::nullopt) {
  auto entry = base::new_log_entry(level, kAppTarget, message);
  entry.detail = std::move(detail);
  base::push_log_entry(std::move(entry));
}

UpdateInfo info_of(const cvn::selfupdate::Update& u) {
  return UpdateInfo{.version = u.version, .currentVersion = u.current_version, .notes = u.notes};
}

cvn::selfupdate::Settings update_settings(const framework::App& app, const UpdateInstall& install) {
  const auto& updater = app.updater();
  return cvn::selfupdate::Settings{.endpoints = updater.endpoints(),
                                   .pubkey = updater.pubkey(),
                                   .current_version = app.context().package.version,
                                   .bundle_type = install.bundle_type,
                                   .clock = install.clock};
}

// Runs on the blocking pool and has three outcomes. A failed check is logged as a warning and its
// text is returned. When the program is up to date the answer is nullopt. Otherwise the new update
// replaces the stored one and its info is returned.
std::expected<std::optional<UpdateInfo>, std::string> check_for_update(PendingUpdate& pending,
                                                                       const framework::App& app) {
  update_notice(base::LogLevel::Info, "Checking for app updates");
  auto found = cvn::selfupdate::check(update_settings(app, pending.install));
  if (!found) {
    update_notice(base::LogLevel::Warn, "Couldn't check for app updates", found.error());
    return std::unexpected(found.error());
  }
  if (!*found) {
    update_notice(base::LogLevel::Info, "Corvane is up to date");
    // Clearing the slot here means an update from an earlier check can't still be installed, and
    // get_pending_update then answers none.
    pending.found.lock()->reset();
    return std::nullopt;
  }
  update_notice(base::LogLevel::Info, fmt::format("Corvane {} is available", (*found)->version));
  // The info is copied out first, because the next line moves the update into the store.
  UpdateInfo info = info_of(**found);
  *pending.found.lock() = std::move(**found);
  return info;
}

std::expected<base::json::Json, std::string> install_update(PendingUpdate& pending, const framework::Call& call) {
  std::optional<cvn::selfupdate::Update> update;
  {
    // Moving out of an optional leaves it engaged, holding a moved-from value, so the reset is
    // what actually empties the slot. After this, a second install without a fresh check fails,
    // and so does a retry after a failed download.
    auto held = pending.found.lock();
    update = std::move(*held);
    held->reset();
  }
  if (!update) return std::unexpected(std::string("no update to install"));
  const framework::App& app = call.app();
  auto cache = app.path().cache_dir();
  cvn::selfupdate::InstallPlan plan{
      .keep_artifact = pending.install.keep_artifact,
      // Without a cache folder, a private folder of its own (never a shared, predictable one).
      .download_dir = cache ? *cache / "updates" : std::filesystem::path(),
      .appimage = pending.install.appimage,
      .run = pending.install.run};
  // A running total kept across chunks. For example, chunks of 4096 and then 4096 bytes send 4096
  // and then 8192, each with the total the server announced, if any.
  uint64_t downloaded = 0;
  auto on_chunk = [&](uint64_t chunk, std::optional<uint64_t> total) {
    downloaded += chunk;
    send_event(app, "update-progress", base::json::to_json(DownloadProgress{downloaded, total}));
  };
  auto installed = cvn::selfupdate::download_and_install(update_settings(app, pending.install), *update, plan, on_chunk);
  if (!installed) return std::unexpected(installed.error());
  // A build that keeps the artifact answers {"artifact": "<path>"} and does not restart.
  if (installed->artifact) {
    base::json::Json reply = base::json::Json::object();
    reply["artifact"] = installed->artifact->string();
    return reply;
  }
  // Otherwise the call's reply is held and the program restarts. The null below is only what the
  // function returns if control comes back.
  call.hold_reply();
  app.restart();
  return nullptr;
}

}  // namespace

// Only bundle_type and keep_artifact are set here; setup_update fills in appimage afterwards.
UpdateInstall build_update_install() {
  UpdateInstall install;
  install.bundle_type = package_type();
#ifdef NDEBUG
  install.keep_artifact = false;
#else
  install.keep_artifact = true;
#endif
  return install;
}

void set_package_type(std::string_view type) {
  package_type() = type;
  // Only the exact type "appimage" marks the framework's build as an AppImage.
  framework::set_appimage_build(type == "appimage");
}

EventRows update_events() { return {event<DownloadProgress>("update-progress")}; }

CommandRows update_commands() {
  using base::json::Json;
  CommandRows rows;
  rows.push_back(command<std::string>(
      "app_version", Pool::Main, [](const framework::App& app) { return app.context().package.version; }, AppRef{}));
  // Checking and installing use the network, so they run on the blocking pool. get_pending_update
  // only reads the stored update and leaves it in place.
  rows.push_back(command<std::optional<UpdateInfo>>("check_for_update", Pool::Blocking, check_for_update,
                                                    State<PendingUpdate>{"pending"}, AppRef{}));
  rows.push_back(command<std::optional<UpdateInfo>>(
      "get_pending_update", Pool::Main,
      [](PendingUpdate& pending) -> std::optional<UpdateInfo> {
        auto held = pending.found.lock();
        if (!*held) return std::nullopt;
        return info_of(**held);
      },
      State<PendingUpdate>{"pending"}));
  rows.push_back(command<Json>("install_update", Pool::Blocking, install_update, State<PendingUpdate>{"pending"},
                               CallRef{}));
  return rows;
}

void setup_update(const framework::App& app) {
  app.emplace<PendingUpdate>();
  auto& pending = app.state<PendingUpdate>();
  // The state is registered before it is filled in, and the running AppImage's path is added after
  // the build's installation settings.
  pending.install = build_update_install();
  pending.install.appimage = framework::running_appimage();
}

}  // namespace corvane
