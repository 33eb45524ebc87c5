#pragma once
// The program's own update: asks the maker's feed whether a newer version exists, downloads the
// update file it names, checks the file's minisign signature against the program's public key and
// installs it the way the program was installed.
//
// The feed: the update endpoints are tried in order, their placeholders {{target}} ("linux"),
// {{arch}} ("x86_64", "aarch64", ...), {{bundle_type}} (the package type, empty when the build has
// none) and {{current_version}} filled in. An endpoint that cannot be reached, answers a failure
// status or an unreadable body hands over to the next; 204 means no update. The answer is JSON,
// at most 1 MiB: {"version": semantic version, "notes": text (optional), "url": the update file,
// "signature": the base64 text of its minisign signature file}. A version not newer than the
// running one is no update.
//
// The download: at most 512 MiB, written to a file as it arrives and hashed on the way (the
// signature is a prehashed minisign signature; legacy ones are refused). Nothing is installed
// before the signature holds.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"

namespace cvn::selfupdate {

inline constexpr size_t kFeedCap = size_t{1} << 20;
inline constexpr size_t kArtefactCap = size_t{512} << 20;

// {{target}} and {{arch}} of this build.
inline constexpr std::string_view kTarget = "linux";
std::string_view build_arch();

struct Settings {
  std::vector<std::string> endpoints;  // templates, tried in this order
  std::string pubkey;                  // base64 of the minisign public-key file
  std::string current_version;
  std::string bundle_type;  // "appimage", "deb", "rpm", or empty: how this copy was packaged
  base::Clock* clock = nullptr;  // real_clock() when null
  size_t artefact_cap = kArtefactCap;
};

// What a check found: enough to download and install it.
struct Update {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // base64 of the minisign signature file
};

// An endpoint template with its placeholders filled in.
[[nodiscard]] std::string endpoint_url(std::string_view endpoint, const Settings& settings);

// The update the feed offers, nothing when it offers none (or nothing newer), or the last
// endpoint's error text.
[[nodiscard]] std::expected<std::optional<Update>, std::string> check(const Settings& settings);

// Hears each received chunk: its length and the size the server announced, if it did.
using ChunkFn = std::function<void(uint64_t chunk, std::optional<uint64_t> total)>;

// Downloads the update file to `file`, a new file of mode 0600 (whatever was at that name, a link
// itself and never what it points to, is removed first; one made there meanwhile fails the
// download), and checks its signature. On any failure `file` is removed.
[[nodiscard]] std::expected<void, std::string> download(const Settings& settings, const Update& update,
                                                        const std::filesystem::path& file, const ChunkFn& on_chunk);

// What a program that ran left: its exit status and what it wrote (standard output and error
// together, the last kProgramOutputCap bytes).
struct ProgramRun {
  int status = 0;
  std::string output;
};
inline constexpr size_t kProgramOutputCap = size_t{64} << 10;
using RunFn = std::function<std::expected<ProgramRun, std::string>(const std::vector<std::string>& argv)>;

// The system folders the installers are taken from; never the user's PATH, since the installer runs
// as root.
inline const std::vector<std::filesystem::path>& system_program_folders() {
  static const auto* folders = new std::vector<std::filesystem::path>{"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
  return *folders;
}

// The command line that installs a verified package file as root: `pkexec APT-GET install -y FILE`
// for "deb"; for "rpm" `pkexec DNF install -y FILE` where there is dnf, else `pkexec RPM -U FILE`,
// each installer by the full path of the first of `folders` that holds it; the error names an
// installer found in none. FILE is made absolute: pkexec starts its program in another folder.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> installer_command(
    std::string_view bundle_type, const std::filesystem::path& file,
    const std::vector<std::filesystem::path>& folders = system_program_folders());

// How many of its last lines a failed installer's message keeps, and at most how many bytes: one
// line can be long (apt's progress joined by carriage returns). A message cut by bytes starts with
// "…" and never inside a character.
inline constexpr size_t kInstallerMessageLines = 10;
inline constexpr size_t kInstallerMessageBytes = 4096;

// Makes `folder` (and what leads to it) a folder only this user can use: created with mode 0700,
// or, when it is there, a real folder (no link) of this user, its mode narrowed to 0700.
[[nodiscard]] std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder);

// How the verified file is put in place.
struct InstallPlan {
  // A build for development: the verified file is left in `download_dir` and its path answered.
  bool keep_artifact = false;
  // Where the file is downloaded to, made a folder of this user's alone; empty: a new private folder
  // in the temporary folder, removed after the install (kept with the file for keep_artifact).
  std::filesystem::path download_dir;
  // The AppImage this program runs from ($APPIMAGE), for the "appimage" package type.
  std::optional<std::filesystem::path> appimage;
  // Runs the installer's command line (deb and rpm); run_program when empty.
  RunFn run;
  // Where the installers are looked for (installer_command).
  std::vector<std::filesystem::path> installer_folders = system_program_folders();
};

// What an installation left behind: the kept file's path when the plan keeps it.
struct Installed {
  std::optional<std::filesystem::path> artifact;
};

// Downloads, checks and installs `update`:
// - keep_artifact: the file stays in download_dir;
// - "appimage": written beside $APPIMAGE under a temporary name and renamed over it, with its mode;
// - "deb" and "rpm": installer_command's line; the file is removed after. A refusal (pkexec's
//   dialog dismissed or not allowed) or a failed install answers the last kInstallerMessageLines
//   lines the installer wrote, cut to kInstallerMessageBytes;
// - no package type: refused before anything is downloaded.
[[nodiscard]] std::expected<Installed, std::string> download_and_install(const Settings& settings,
                                                                         const Update& update,
                                                                         const InstallPlan& plan,
                                                                         const ChunkFn& on_chunk);

// Runs `argv` (the first word looked up on PATH) with no input and waits for it; its exit status and
// what it wrote.
[[nodiscard]] std::expected<ProgramRun, std::string> run_program(const std::vector<std::string>& argv);

// The refusal of a build that does not know how it was packaged.
inline constexpr std::string_view kCannotReplace =
    "this copy of Corvane cannot replace itself: it was not installed from an AppImage, deb or rpm package";

}  // namespace cvn::selfupdate
