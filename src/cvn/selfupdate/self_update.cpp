/*
 * Checks for, downloads and installs new releases of the program. check asks the configured
 * endpoints in turn. download streams the file to disk while hashing it, and it keeps the file
 * only when the minisign signature over that hash holds. download_and_install then keeps the
 * verified file, moves it over the AppImage, or hands a deb or rpm to the system installer through
 * pkexec. run_program collects the installer's output and exit status.
 */
#include "cvn/selfupdate/self_update.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "base/atomic_write.h"
#include "base/minisign.h"
#include "cvn/selfupdate/feed.h"
#include "dorn/net/http.h"

extern char** environ;

namespace cvn::selfupdate {
namespace {

dorn::net::Options feed_options(const Settings& settings) {
  return dorn::net::Options{.timeouts = dorn::net::total_timeout(), .clock = settings.clock};
}

// The download: the head within 30 seconds, the body within an hour.
dorn::net::Options download_options(const Settings& settings) {
  dorn::net::Timeouts timeouts;
  timeouts.head = std::chrono::seconds(30);
  timeouts.body = std::chrono::hours(1);
  return dorn::net::Options{.timeouts = timeouts, .clock = settings.clock};
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // expanded again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// One endpoint's answer: an update, none, or why it could not say.
std::expected<std::optional<Update>, std::string> ask_endpoint(const std::string& url, const Settings& settings,
                                                               const SemVer& current) {
  dorn::net::Request request;
  request.url = url;
  request.headers.push_back({"accept", "application/json"});
  auto reply = dorn::net::send(std::move(request), feed_options(settings));
  if (!reply) return std::unexpected(reply.error().text());
  // A 204 reply means the endpoint has no update to offer, and it ends the check like an
  // up-to-date answer.
  if (reply->status() == 204) return std::nullopt;
  if (reply->status() < 200 || reply->status() > 299)
    return std::unexpected(dorn::net::status_error(reply->status(), reply->url()).text());
  auto body = reply->read_body(kFeedCap);
  if (!body) return std::unexpected(body.error().text());
  auto feed = read_feed(*body, current);
  if (!feed) {
    if (feed.error().kind == FeedError::Kind::Json)
      return std::unexpected(dorn::net::decode_error(std::move(feed.error().text), reply->url()).text());
    return std::unexpected(std::move(feed.error().text));
  }
  if (!*feed) return std::nullopt;
  auto& offer = **feed;
  return Update{.version = std::move(offer.version),
                .current_version = settings.current_version,
                .notes = std::move(offer.notes),
                .url = std::move(offer.url),
                .signature = std::move(offer.signature)};
}

// The file name the update's address ends with, when it is a plain one.
std::string artefact_name(const Update& update) {
  std::string_view url = update.url;
  // The query and fragment are dropped and the last path segment is kept. For
  // "…/dl/corvane.AppImage?t=1" that is "corvane.AppImage". A trailing "/", ".", ".." or any "%"
  // falls back to "corvane-{version}".
  url = url.substr(0, url.find_first_of("?#"));
  std::string_view name = url.substr(url.rfind('/') + 1);
  const bool plain = !name.empty() && name != "." && name != ".." && name.find('%') == std::string_view::npos;
  return plain ? std::string(name) : fmt::format("corvane-{}", update.version);
}

std::string errno_text(int error) { return std::strerror(error); }

std::expected<Installed, std::string> replace_appimage(const Settings& settings, const Update& update,
                                                       const std::filesystem::path& appimage, const ChunkFn& on_chunk) {
  struct stat st{};
  if (::stat(appimage.c_str(), &st) != 0)
    return std::unexpected(fmt::format("cannot read the AppImage {}: {}", appimage.string(), errno_text(errno)));
  // Downloaded beside it and moved over it whole, with its mode.
  auto replaced = base::atomic_fill(appimage, [&](const std::filesystem::path& sibling) {
    return download(settings, update, sibling, on_chunk);
  });
  if (replaced) return Installed{};
  const base::FillError& failed = replaced.error();
  if (const auto* made = failed.get<base::FillError::Sibling>())
    return std::unexpected(
        fmt::format("cannot write beside the AppImage {}: {}", appimage.string(), errno_text(made->io.code)));
  if (const auto* moved = failed.get<base::FillError::Replace>())
    return std::unexpected(
        fmt::format("cannot replace the AppImage {}: {}", appimage.string(), errno_text(moved->io.code)));
  return std::unexpected(failed.text());
}

// What a failed installer said (its last lines, at most kInstallerMessageBytes of them), or its
// command line and status when it said nothing.
std::string installer_failure(const std::vector<std::string>& argv, const ProgramRun& ran) {
  std::string_view text = ran.output;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // Scanning back from the end, the loop stops at the kInstallerMessageLines-th newline and keeps
  // what follows it. With a limit of 3, "a\nb\nc\nd" keeps "b\nc\nd"; fewer newlines keep the
  // whole text.
  size_t lines = 0;
  for (size_t at = text.size(); at-- > 0;) {
    if (text[at] == '\n' && ++lines == kInstallerMessageLines) {
      text.remove_prefix(at + 1);
      break;
    }
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  constexpr std::string_view kCut = "\u2026";
  if (text.size() > kInstallerMessageBytes) {
    // The ellipsis is three bytes in UTF-8. Keeping the last kInstallerMessageBytes minus three
    // bytes and prefixing it stays within the limit, and the continuation-byte skip below can only
    // shorten it further.
    text.remove_prefix(text.size() - (kInstallerMessageBytes - kCut.size()));
    // Not from the middle of a character: its continuation bytes go with it.
    while (!text.empty() && (static_cast<unsigned char>(text.front()) & 0xC0) == 0x80) text.remove_prefix(1);
    return fmt::format("{}{}", kCut, text);
  }
  if (!text.empty()) return std::string(text);
  // The message falls back to the command line and status only when the trimmed output is empty.
  return fmt::format("{} ended with status {}", fmt::join(argv, " "), ran.status);
}

// The folder the download goes to: the plan's, made private, or a new private one in the
// temporary folder (`made` says so: the caller removes it).
std::expected<std::filesystem::path, std::string> download_folder(const InstallPlan& plan, bool& made) {
  made = false;
  if (!plan.download_dir.empty()) {
    if (auto ready = make_private_folder(plan.download_dir); !ready) return std::unexpected(ready.error());
    return plan.download_dir;
  }
  std::error_code ec;
  const auto temporary = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(fmt::format("no temporary folder for the download: {}", ec.message()));
  std::string pattern = (temporary / "corvane-update-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place and creates the folder with mode 0700, so this branch
  // needs no make_private_folder call.
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected(fmt::format("cannot create a folder in {}: {}", temporary.string(), errno_text(errno)));
  made = true;
  return std::filesystem::path(pattern);
}

std::expected<Installed, std::string> install_package(const Settings& settings, const Update& update,
                                                      const InstallPlan& plan, const ChunkFn& on_chunk) {
  std::error_code ec;
  bool made = false;
  auto folder = download_folder(plan, made);
  if (!folder) return std::unexpected(folder.error());
  // The work runs in a lambda so that every outcome, success or failure, reaches the folder
  // removal below.
  auto done = [&]() -> std::expected<Installed, std::string> {
    const std::filesystem::path file = *folder / fmt::format("corvane-{}.{}", update.version, settings.bundle_type);
    // The installer is found before the download, so a missing apt-get, dnf or rpm fails without
    // fetching anything.
    auto argv = installer_command(settings.bundle_type, file, plan.installer_folders);
    if (!argv) return std::unexpected(argv.error());
    if (auto got = download(settings, update, file, on_chunk); !got) return std::unexpected(got.error());
    auto ran = plan.run ? plan.run(*argv) : run_program(*argv);
    // The downloaded package is removed whether or not the installer succeeded, and a removal
    // error is ignored.
    std::filesystem::remove(file, ec);
    if (!ran) return std::unexpected(ran.error());
    if (ran->status != 0) return std::unexpected(installer_failure(*argv, *ran));
    return Installed{};
  }();
  // Only a folder this call created is removed; a plan's download_dir is left in place.
  if (made) std::filesystem::remove_all(*folder, ec);
  return done;
}

}  // namespace

std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv)
  return "riscv64";
#else
  return "unknown";
#endif
}

std::string endpoint_url(std::string_view endpoint, const Settings& settings) {
  std::string url(endpoint);
  // Each placeholder is replaced everywhere it occurs, with its value encoded as a path segment.
  // On an x86_64 build with version "1.2.0", ".../{{arch}}/{{current_version}}" becomes
  // ".../x86_64/1.2.0".
  replace_all(url, "{{target}}", dorn::net::encode_path_segment(kTarget));
  replace_all(url, "{{arch}}", dorn::net::encode_path_segment(build_arch()));
  replace_all(url, "{{bundle_type}}", dorn::net::encode_path_segment(settings.bundle_type));
  replace_all(url, "{{current_version}}", dorn::net::encode_path_segment(settings.current_version));
  return url;
}

std::expected<std::optional<Update>, std::string> check(const Settings& settings) {
  // The running version must parse before any endpoint is asked, because every answer is compared
  // against it.
  auto current = parse_version(settings.current_version);
  if (!current)
    return std::unexpected(
        fmt::format("the running version {:?} is not a semantic version", settings.current_version));
  if (settings.endpoints.empty()) return std::unexpected(std::string("no update endpoint is configured"));
  std::string last_error;
  for (const std::string& endpoint : settings.endpoints) {
    auto answer = ask_endpoint(endpoint_url(endpoint, settings), settings, *current);
    // An endpoint that answers, with an update or with none, ends the loop. When every endpoint
    // fails, only the last one's error is returned.
    if (answer) return answer;
    last_error = std::move(answer).error();
  }
  return std::unexpected(last_error);
}

std::expected<void, std::string> download(const Settings& settings, const Update& update,
                                          const std::filesystem::path& file, const ChunkFn& on_chunk) {
  std::error_code ec;
  // Each failure after this point goes through fail, which removes the partly written file before
  // it returns the text.
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    std::filesystem::remove(file, ec);
    return std::unexpected(std::move(text));
  };
  // A name left by an earlier run (a link included) goes; the file is then made exclusively.
  std::filesystem::remove(file, ec);
  // remove reports no error for a missing file, so only a name that exists and cannot be removed
  // stops the download.
  if (ec) return std::unexpected(fmt::format("cannot remove {}: {}", file.string(), ec.message()));
  dorn::net::Request request;
  request.url = update.url;
  request.headers.push_back({"accept", "application/octet-stream"});
  auto reply = dorn::net::send(std::move(request), download_options(settings));
  if (!reply) return fail(reply.error().text());
  if (reply->status() < 200 || reply->status() > 299)
    return fail(dorn::net::status_error(reply->status(), reply->url()).text());
  std::optional<uint64_t> total;
  if (auto length = reply->header("content-length")) {
    uint64_t n = 0;
    // The header counts only when all of it parses as a number, so "12 " or "abc" leaves the total
    // unknown.
    auto [end, err] = std::from_chars(length->data(), length->data() + length->size(), n);
    if (err == std::errc() && end == length->data() + length->size()) total = n;
  }
  // An announced length over artefact_cap fails before any body byte is read. The same cap is also
  // passed to read_body_to_file.
  if (total && *total > settings.artefact_cap)
    return fail(dorn::net::HttpError{dorn::net::HttpError::Kind::TooLarge,
                                     fmt::format("reply body larger than {} bytes", settings.artefact_cap), reply->url()}
                    .text());
  base::minisign::Prehash hash;
  auto written = reply->read_body_to_file(file, settings.artefact_cap, [&](std::string_view chunk) {
    // Each chunk feeds the signature hash as it is written, so the file is never read back.
    // on_chunk gets the chunk's size and the announced total, or nothing when that is unknown.
    hash.update(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
    if (on_chunk) on_chunk(chunk.size(), total);
  });
  if (!written) return fail(written.error().text());
  // The signature is checked only after the whole body is on disk. A mismatch removes the file,
  // like the other failures.
  if (auto verified = base::minisign::verify_prehashed(settings.pubkey, update.signature, hash.finish()); !verified)
    return fail(fmt::format("the update's signature does not hold: {}", verified.error()));
  return {};
}

std::expected<Installed, std::string> download_and_install(const Settings& settings, const Update& update,
                                                           const InstallPlan& plan, const ChunkFn& on_chunk) {
  // keep_artifact is checked first, so it wins over every bundle type. The verified file stays in
  // the folder and its path is returned. A folder made here is removed only when the download
  // fails.
  if (plan.keep_artifact) {
    bool made = false;
    auto folder = download_folder(plan, made);
    if (!folder) return std::unexpected(folder.error());
    const std::filesystem::path file = *folder / artefact_name(update);
    if (auto got = download(settings, update, file, on_chunk); !got) {
      std::error_code ec;
      if (made) std::filesystem::remove_all(*folder, ec);
      return std::unexpected(got.error());
    }
    return Installed{.artifact = file};
  }
  // An AppImage is replaced where plan.appimage points, deb and rpm go to the package installer,
  // and any other bundle type gets kCannotReplace.
  if (settings.bundle_type == "appimage") {
    if (!plan.appimage || plan.appimage->empty())
      return std::unexpected(std::string("the AppImage to replace is not known: APPIMAGE is not set"));
    return replace_appimage(settings, update, *plan.appimage, on_chunk);
  }
  if (settings.bundle_type == "deb" || settings.bundle_type == "rpm")
    return install_package(settings, update, plan, on_chunk);
  return std::unexpected(std::string(kCannotReplace));
}

namespace {

bool executable_file(const std::string& path) {
  struct stat st{};
  // stat follows links, so a link to an executable file counts; access checks execute permission
  // for the real user.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The full path of `name` in the first of `folders` that holds it as an executable file.
std::optional<std::string> program_in(const std::vector<std::filesystem::path>& folders, std::string_view name) {
  for (const auto& folder : folders) {
    std::string candidate = (folder / name).string();
    if (executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> installer_command(
    std::string_view bundle_type, const std::filesystem::path& file, const std::vector<std::filesystem::path>& folders) {
  // The package path is made absolute and normalized, so the installer gets a full path that does
  // not depend on its working folder.
  const std::string absolute = std::filesystem::absolute(file).lexically_normal().string();
  auto missing = [&](std::string_view name) {
    std::string places;
    for (const auto& folder : folders) places += (places.empty() ? "" : ", ") + folder.string();
    return std::unexpected(fmt::format("cannot install the update: {} is not installed in {}", name, places));
  };
  if (bundle_type == "deb") {
    auto apt = program_in(folders, "apt-get");
    if (!apt) return missing("apt-get");
    // pkexec itself is not looked up in `folders`; posix_spawnp finds it on PATH when run_program
    // starts it.
    return std::vector<std::string>{"pkexec", *apt, "install", "-y", absolute};
  }
  // Any type other than deb takes the rpm route: dnf install -y when dnf is present, otherwise rpm
  // -U.
  if (auto dnf = program_in(folders, "dnf")) return std::vector<std::string>{"pkexec", *dnf, "install", "-y", absolute};
  auto rpm = program_in(folders, "rpm");
  if (!rpm) return missing("rpm");
  return std::vector<std::string>{"pkexec", *rpm, "-U", absolute};
}

std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", folder.parent_path().string(), ec.message()));
  // An existing folder is accepted here and narrowed below. If the name is a file, the O_DIRECTORY
  // open fails.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("cannot create {}: {}", folder.string(), errno_text(errno)));
  // Opened without following a link, so that what is checked is what is narrowed.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("cannot use {} for the download: {}", folder.string(), errno_text(errno)));
  struct stat st{};
  std::expected<void, std::string> result;
  if (::fstat(fd, &st) != 0) {
    result = std::unexpected(fmt::format("cannot use {} for the download: {}", folder.string(), errno_text(errno)));
  } else if (st.st_uid != ::geteuid()) {
    result = std::unexpected(fmt::format("cannot use {} for the download: another user owns it", folder.string()));
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    result = std::unexpected(fmt::format("cannot use {} for the download: {}", folder.string(), errno_text(errno)));
  }
  ::close(fd);
  return result;
}

std::expected<ProgramRun, std::string> run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(fmt::format("cannot start {}: {}", argv[0], errno_text(errno)));
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = 0;
  // posix_spawnp searches PATH for args[0]. The child reads standard input from /dev/null and
  // writes both output streams into the pipe.
  const int error = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (error != 0) {
    ::close(out[0]);
    return std::unexpected(fmt::format("cannot start {}: {}", argv[0], errno_text(error)));
  }
  ProgramRun ran;
  char buffer[4096];
  // Reading runs until end of file, which can come only once the parent's write end is closed. A
  // read error other than EINTR also ends it.
  while (true) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ran.output.append(buffer, static_cast<size_t>(n));
    // Only the last kProgramOutputCap bytes are kept, so a long log keeps its tail, which is what
    // installer_failure reads.
    if (ran.output.size() > kProgramOutputCap) ran.output.erase(0, ran.output.size() - kProgramOutputCap);
  }
  ::close(out[0]);
  int status = 0;
  // waitpid is retried on EINTR, and any other error fails the run.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return std::unexpected(fmt::format("cannot wait for {}: {}", argv[0], errno_text(errno)));
  // A normal exit gives its exit code, a signal gives 128 plus its number (SIGKILL, 9, gives 137),
  // and any other ending gives 128.
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return ran;
}

}  // namespace cvn::selfupdate
