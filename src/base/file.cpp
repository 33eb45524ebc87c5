#include "base/file.h"

#include <cerrno>
#include <optional>
#include <random>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {

std::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
  return read_file(path, UINT64_MAX);
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& path, uint64_t limit) {
  // Non-blocking, so that opening a named pipe returns at once instead of waiting for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last());
  auto fail = [fd](IoError e) {
    ::close(fd);
    return std::unexpected(std::move(e));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(IoError::last());
  if (!S_ISREG(st.st_mode)) return fail(IoError::not_regular_file());
  if (uint64_t(st.st_size) > limit) return fail(IoError{EFBIG});
  // A regular file reads the same either way; blocking reads keep a locked file from answering EAGAIN.
  if (int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail(IoError::last());
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::last());
    }
    if (n == 0) break;
    if (out.size() + uint64_t(n) > limit) return fail(IoError{EFBIG});
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<void, IoError> create_folders(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(IoError::from_errno(ENOTDIR));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    auto parent = create_folders(dir.parent_path(), mode);
    if (!parent) return parent;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return std::unexpected(IoError::last());
  return {};
}

std::expected<void, IoError> replace_file(const std::filesystem::path& target, std::string_view content) {
  // A unique sibling, written whole and synced, then renamed over the target: a failure leaves the
  // old file whole and no stray file behind. A file replaced keeps its permission bits, as one
  // overwritten in place would (a private file stays private); a new one gets 0666 less the umask.
  std::optional<mode_t> kept_mode;
  if (struct stat st; ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) kept_mode = st.st_mode & 0777;
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = target;
    tmp += fmt::format(".{:016x}.tmp", random());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return std::unexpected(IoError::last());
  }
  if (fd < 0) return std::unexpected(IoError::from_errno(EEXIST));
  std::expected<void, IoError> result;
  if (kept_mode && ::fchmod(fd, *kept_mode) != 0) result = std::unexpected(IoError::last());
  std::string_view rest = content;
  while (result && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      result = std::unexpected(n < 0 ? IoError::last() : IoError::from_errno(EIO));
    else
      rest.remove_prefix(static_cast<size_t>(n));
  }
  if (result && ::fsync(fd) != 0) result = std::unexpected(IoError::last());
  if (::close(fd) != 0 && result) result = std::unexpected(IoError::last());
  if (result && ::rename(tmp.c_str(), target.c_str()) != 0) result = std::unexpected(IoError::last());
  if (!result) ::unlink(tmp.c_str());
  return result;
}

}  // namespace base
