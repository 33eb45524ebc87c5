/*
 * Wraps unlink and remove_all so that an absent target counts as success, and any other failure
 * comes back as an IoError.
 */
#include "app/common/files.h"

#include <cerrno>
#include <system_error>

#include <unistd.h>

namespace corvane {

std::expected<void, base::IoError> remove_file(const std::filesystem::path& path) {
  // errno is read right after unlink; ENOENT means already gone.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(base::IoError::last());
}

std::expected<void, base::IoError> remove_tree(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(base::IoError::from_errno(ec.value()));
  return {};
}

}  // namespace corvane
