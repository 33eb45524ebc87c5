/*
 * Reads a whole regular file into a string, with an optional byte cap, and creates a folder path
 * one level at a time; every failure comes back as an IoError rather than an exception.
 */
#include "base/file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {

std::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
  return read_file(path, UINT64_MAX);
}

// With the one-argument overload the cap is UINT64_MAX, so only the type checks and read errors
// can refuse the file.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path, uint64_t limit) {
  // Non-blocking, so that opening a named pipe returns at once instead of waiting for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last());
  // Each failure after the open goes through fail, so the descriptor is closed on every error path
  // as well as on success.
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
      // A read interrupted by a signal is retried instead of being reported.
      if (errno == EINTR) continue;
      return fail(IoError::last());
    }
    if (n == 0) break;
    // Checked before appending, so out never holds more than limit bytes.
    if (out.size() + uint64_t(n) > limit) return fail(IoError{EFBIG});
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<void, IoError> create_folders(const std::filesystem::path& dir, unsigned mode) {
  // An empty path has nothing to create, as when dir is the parent of a bare file name.
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(IoError::from_errno(ENOTDIR));
  }
  // Parents are made first, one recursive call per level; the recursion stops where parent_path()
  // no longer changes the path, as at the root.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    auto parent = create_folders(dir.parent_path(), mode);
    if (!parent) return parent;
  }
  // EEXIST is accepted as well, since the folder may appear between the stat above and this mkdir.
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return std::unexpected(IoError::last());
  return {};
}

}  // namespace base
