#include "base/atomic_write.h"

#include <cerrno>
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
  const bool secret = mode == FileMode::Secret;
  if (sibling == Sibling::JsonTmp) {
    auto parents = create_folders(target.parent_path(), secret ? 0700 : 0777);
    if (!parents) return parents;
  }

  auto target_lock = lock_for(target);
  std::lock_guard lock(target_lock->mutex);
  if (generation && target_lock->last_generation && *generation <= *target_lock->last_generation) return {};

  std::optional<mode_t> kept_mode;
  if (secret)
    kept_mode = 0600;
  else if (struct stat st; ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    kept_mode = st.st_mode & 0777;

  auto made = sibling == Sibling::JsonTmp ? open_json_tmp(target, secret) : open_unique(target);
  if (!made) return std::unexpected(std::move(made).error());
  const auto& [tmp, fd] = *made;
  std::expected<void, IoError> result;
  if (kept_mode && ::fchmod(fd, *kept_mode) != 0) result = std::unexpected(IoError::last());
  if (result) result = write_all(fd, content);
  if (result && ::fsync(fd) != 0) result = std::unexpected(IoError::last());
  if (::close(fd) != 0 && result) result = std::unexpected(IoError::last());
  if (result && ::rename(tmp.c_str(), target.c_str()) != 0) result = std::unexpected(IoError::last());
  if (!result) {
    // The target is untouched; no half-written sibling stays beside it.
    ::unlink(tmp.c_str());
    return result;
  }
  if (generation) target_lock->last_generation = generation;
  return {};
}

}  // namespace base
