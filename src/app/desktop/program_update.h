#pragma once
// The application's self-update: the update found by the last check, if any, and how this copy
// installs one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "base/sync.h"
#include "cvn/selfupdate/self_update.h"

namespace corvane {

// What the page is told of an update.
struct UpdateInfo {
  std::string version;
  std::string currentVersion;
  std::optional<std::string> notes;
};

// The payload of "update-progress": the bytes received so far and the size the server announced.
struct DownloadProgress {
  uint64_t downloaded = 0;
  std::optional<uint64_t> total;
};

// How this copy installs an update; fixed at setup from the build and the environment.
struct UpdateInstall {
  // The build's package type (CMake's CORVANE_PACKAGE_TYPE): "appimage", "deb", "rpm" or empty.
  std::string bundle_type;
  // A build without NDEBUG keeps the verified file and tells its path instead of installing it.
  bool keep_artifact = false;
  std::optional<std::filesystem::path> appimage;  // $APPIMAGE
  base::Clock* clock = nullptr;                   // the network's deadlines; real_clock() when null
  // Runs the installer (deb, rpm); cvn::selfupdate::run_program when empty.
  cvn::selfupdate::RunFn run;
};

struct PendingUpdate {
  static constexpr std::string_view kTypePath = "corvane_lib::update::PendingUpdate";
  base::Mutex<std::optional<cvn::selfupdate::Update>> found;
  UpdateInstall install;
};

// This build's installation: its package type, and whether it keeps the file (a development build).
UpdateInstall build_update_install();

// The package type the program file was linked for ("appimage", "deb", "rpm" or empty): the program's
// entry sets it before anything else runs, so that one build's objects make the program of each
// package type by a link of its own.
void set_package_type(std::string_view type);

}  // namespace corvane

template <>
struct base::json::Describe<corvane::UpdateInfo> {
  static constexpr std::string_view name = "UpdateInfo";
  static constexpr auto fields = std::tuple{field("version", &corvane::UpdateInfo::version),
                                            field("currentVersion", &corvane::UpdateInfo::currentVersion),
                                            field("notes", &corvane::UpdateInfo::notes)};
};

template <>
struct base::json::Describe<corvane::DownloadProgress> {
  static constexpr std::string_view name = "DownloadProgress";
  static constexpr auto fields = std::tuple{field("downloaded", &corvane::DownloadProgress::downloaded),
                                            field("total", &corvane::DownloadProgress::total)};
};

#include "app/common/command_result.h"
#include "app/common/events.h"
#include "framework/app.h"

namespace corvane {

// app_version, check_for_update (the network), get_pending_update, install_update (the network).
CommandRows update_commands();

// "update-progress".
EventRows update_events();

// Setup step: registers `PendingUpdate` with this build's installation.
void setup_update(const framework::App& app);

}  // namespace corvane
