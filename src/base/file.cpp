#include "base/file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {

std::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
  return read_file(path, UINT64_MAX);
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& path, uint64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last());
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) > limit) {
    ::close(fd);
    return std::unexpected(IoError{EFBIG});
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      IoError e = IoError::last();
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    if (out.size() + uint64_t(n) > limit) {
      ::close(fd);
      return std::unexpected(IoError{EFBIG});
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace base
