#include "base/atomic_write.h"

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"

namespace base {
namespace {

struct TargetLock {
  std::mutex mutex;
  std::optional<uint64_t> last_generation;  // guarded by mutex
};

// One lock per target path for the life of the process; the program writes a handful of files. The
// registry is never destroyed: a thread still writing when the program ends keeps using it.
std::shared_ptr<TargetLock> lock_for(const std::filesystem::path& target) {
  struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<TargetLock>> locks;
  };
  static Registry& registry = *new Registry;
  std::lock_guard lock(registry.mutex);
  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(target, ec);
  if (ec) key = target;
  auto& slot = registry.locks[key.lexically_normal().string()];
  if (!slot) slot = std::make_shared<TargetLock>();
  return slot;
}

std::expected<void, IoError> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

using Made = std::pair<std::filesystem::path, int>;

// The fixed sibling, made afresh: what an earlier write left there (a file, or a link to anywhere)
// is removed first, and the new one is made with O_EXCL.
std::expected<Made, IoError> open_json_tmp(const std::filesystem::path& target, bool secret) {
  std::filesystem::path tmp = json_tmp_path(target);
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(IoError::last());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, secret ? 0600 : 0666);
  if (fd < 0) return std::unexpected(IoError::last());
  return Made{std::move(tmp), fd};
}

// A sibling of a name no other file has.
std::expected<Made, IoError> open_unique(const std::filesystem::path& target) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path tmp = target;
    tmp += fmt::format(".{:016x}.tmp", random());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return Made{std::move(tmp), fd};
    if (errno != EEXIST) return std::unexpected(IoError::last());
  }
  return std::unexpected(IoError::from_errno(EEXIST));
}

// Puts the content into the sibling open as `fd`; it may close the descriptor and open the file
// again (fd is then the new one, or -1).
using Put = std::function<std::expected<void, FillError>(int& fd, const std::filesystem::path& sibling)>;

// The one replacement behind atomic_write and atomic_fill, the target's lock held throughout.
std::expected<void, FillError> replace(const std::filesystem::path& target, FileMode mode,
                                       std::optional<uint64_t> generation, Sibling sibling, const Put& put) {
  const bool secret = mode == FileMode::Secret;
  auto target_lock = lock_for(target);
  std::lock_guard lock(target_lock->mutex);
  if (generation && target_lock->last_generation && *generation <= *target_lock->last_generation) return {};

  std::optional<mode_t> kept_mode;
  if (secret)
    kept_mode = 0600;
  else if (struct stat st; ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    kept_mode = st.st_mode & 0777;

  auto made = sibling == Sibling::JsonTmp ? open_json_tmp(target, secret) : open_unique(target);
  if (!made) return std::unexpected(FillError::Sibling{std::move(made).error()});
  const std::filesystem::path tmp = std::move(made->first);
  int fd = made->second;
  auto replace_failed = [] { return std::unexpected(FillError::Replace{IoError::last()}); };
  // The mode is set before the content goes in, so a secret is never readable by others, and again
  // after, for a writer that made the file anew.
  auto keep_mode = [&]() -> std::expected<void, FillError> {
    if (kept_mode && ::fchmod(fd, *kept_mode) != 0) return replace_failed();
    return {};
  };
  std::expected<void, FillError> result = keep_mode();
  if (result) result = put(fd, tmp);
  if (result) result = keep_mode();
  if (result && ::fsync(fd) != 0) result = replace_failed();
  if (fd >= 0 && ::close(fd) != 0 && result) result = replace_failed();
  if (result && ::rename(tmp.c_str(), target.c_str()) != 0) result = replace_failed();
  if (!result) {
    // The target is untouched; no half-written sibling stays beside it.
    ::unlink(tmp.c_str());
    return result;
  }
  if (generation) target_lock->last_generation = generation;
  return {};
}

}  // namespace

std::filesystem::path json_tmp_path(const std::filesystem::path& target) {
  std::string name = target.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0)
    name += ".json.tmp";
  else
    name = name.substr(0, dot + 1) + "json.tmp";
  return target.parent_path() / name;
}

std::expected<void, IoError> atomic_write(const std::filesystem::path& target, std::string_view content,
                                          FileMode mode, std::optional<uint64_t> generation, Sibling sibling) {
  if (sibling == Sibling::JsonTmp) {
    auto parents = create_folders(target.parent_path(), mode == FileMode::Secret ? 0700 : 0777);
    if (!parents) return parents;
  }
  auto written = replace(target, mode, generation, sibling,
                         [&](int& fd, const std::filesystem::path&) -> std::expected<void, FillError> {
                           if (auto all = write_all(fd, content); !all)
                             return std::unexpected(FillError::Replace{std::move(all).error()});
                           return {};
                         });
  if (written) return {};
  if (const auto* made = written.error().get<FillError::Sibling>()) return std::unexpected(made->io);
  return std::unexpected(written.error().get<FillError::Replace>()->io);
}

std::expected<void, FillError> atomic_fill(const std::filesystem::path& target, const FillFn& fill, FileMode mode) {
  return replace(target, mode, std::nullopt, Sibling::Unique,
                 [&](int& fd, const std::filesystem::path& sibling) -> std::expected<void, FillError> {
                   ::close(fd);
                   fd = -1;
                   if (auto filled = fill(sibling); !filled) return std::unexpected(FillError::Fill{filled.error()});
                   fd = ::open(sibling.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                   if (fd < 0) return std::unexpected(FillError::Replace{IoError::last()});
                   return {};
                 });
}

}  // namespace base
