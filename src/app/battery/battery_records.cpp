/*
 * Keeps each battery session as two files in one folder, a compact JSON summary replaced in one
 * step and a samples file that grows by one JSON line per reading, and reads both back with the
 * same strict options. Ids start from the start time in hex and take a "-N" suffix while either
 * file name is in use; reserve_session_id holds the chosen id by creating its samples file
 * exclusively, while allocate_session_id only looks. The writers refuse an id that fails
 * session_id_is_valid before building any path. The Sample codec writes through the same field
 * descriptions it reads with, leaving out absent optionals and an empty `errors`.
 */
#include "app/battery/battery_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/atomic_write.h"

namespace corvane {
namespace {

using base::IoError;

// create_directories reports no error for a folder that already exists, so an existing folder
// counts as success; the error_code's value is carried over as an errno.
std::expected<void, IoError> make_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return {};
}

// Taken unless the file system says plainly that no entry of that name is there (a folder that is
// missing or not a folder holds none).
bool name_taken(const std::filesystem::path& path) {
  // lstat does not follow links, so a dangling symlink of that name still counts as taken; any
  // error other than ENOENT or ENOTDIR (EACCES, ELOOP) also counts as taken, and the search skips
  // that name.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

// A folder that cannot be looked into makes every name undeterminable; the search stops at the
// first candidate then, since nothing can be created there either.
bool folder_searchable(const std::filesystem::path& folder) {
  // A missing folder (ENOENT, ENOTDIR) is searchable since every name in it is free; an existing
  // one needs execute permission to look names up; any other stat failure makes it unsearchable.
  struct stat st;
  return ::stat(folder.c_str(), &st) != 0 ? (errno == ENOENT || errno == ENOTDIR) : ::access(folder.c_str(), X_OK) == 0;
}

// Counter 1 is the bare base and later ones add a suffix: base "1a" gives "1a", "1a-2", "1a-3".
std::string candidate(std::string_view base, uint64_t counter) {
  return counter == 1 ? std::string(base) : fmt::format("{}-{}", base, counter);
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  // write may take only part of the bytes; the loop goes on from the rest, retries on EINTR, and
  // turns a zero-byte write into EIO so it cannot spin forever.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) return std::unexpected(IoError::from_errno(EIO));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::json::ParseOptions strict_text() { return {}; }

}  // namespace

bool session_id_is_valid(std::string_view id) {
  // With no '/' or '.', an id can neither name another folder nor change the ".json"/".jsonl"
  // ending added to it.
  if (id.empty() || id.size() > 64) return false;
  for (unsigned char c : id) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::filesystem::path summary_path(const std::filesystem::path& folder, std::string_view id) {
  return folder / (std::string(id) + ".json");
}

std::filesystem::path samples_path(const std::filesystem::path& folder, std::string_view id) {
  return folder / (std::string(id) + ".jsonl");
}

std::string allocate_session_id(const std::filesystem::path& folder, uint64_t started_at) {
  const std::string base = fmt::format("{:x}", started_at);
  if (!folder_searchable(folder)) return base;
  for (uint64_t counter = 1;; ++counter) {
    std::string id = candidate(base, counter);
    // Both names must be free, since either file alone claims the id.
    if (!name_taken(summary_path(folder, id)) && !name_taken(samples_path(folder, id))) return id;
  }
}

std::expected<std::string, IoError> reserve_session_id(const std::filesystem::path& folder, uint64_t started_at) {
  // The folder is made first so the exclusive create below has somewhere to create the file.
  if (auto made = make_folder(folder); !made) return std::unexpected(made.error());
  const std::string base = fmt::format("{:x}", started_at);
  // Reported as EACCES here; otherwise name_taken would call every candidate taken and the loop
  // would never end.
  if (!folder_searchable(folder)) return std::unexpected(IoError::from_errno(EACCES));
  for (uint64_t counter = 1;; ++counter) {
    std::string id = candidate(base, counter);
    // A summary whose samples file is gone still holds its id, so that name is skipped without
    // trying to create.
    if (name_taken(summary_path(folder, id))) continue;
    // O_EXCL makes the create the claim: of two callers racing for one name only one succeeds, the
    // other sees EEXIST and tries the next suffix.
    int fd = ::open(samples_path(folder, id).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return id;
    }
    // Any failure other than an existing file ends the search with that error.
    if (errno != EEXIST) return std::unexpected(IoError::last());
  }
}

std::string serialize_sample(const Sample& sample) {
  return base::json::dump_compact(base::json::to_json(sample));
}

std::string serialize_session(const Session& session) {
  return base::json::dump_compact(base::json::to_json(session));
}

std::expected<void, IoError> save_session_summary(const std::filesystem::path& folder, const Session& session) {
  if (!session_id_is_valid(session.id)) return std::unexpected(IoError::from_errno(EINVAL));
  return base::atomic_write(summary_path(folder, session.id), serialize_session(session));
}

std::expected<void, IoError> append_sample(const std::filesystem::path& folder, std::string_view id,
                                           const Sample& sample) {
  if (!session_id_is_valid(id)) return std::unexpected(IoError::from_errno(EINVAL));
  // make_folder's result already has this function's type, so its error is returned as it is.
  if (auto made = make_folder(folder); !made) return made;
  std::string line = serialize_sample(sample);
  line += '\n';
  // O_APPEND puts each line at the end; O_CREAT brings back a samples file that was removed, so a
  // line is never lost for that reason.
  int fd = ::open(samples_path(folder, id).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::last());
  auto written = write_all(fd, line);
  // A close failure is reported only when the write succeeded, so the first error is the one
  // returned.
  if (::close(fd) != 0 && written) written = std::unexpected(IoError::last());
  return written;
}

std::expected<Session, base::json::Error> read_session_text(std::string_view text) {
  return base::json::from_text<Session>(text, strict_text());
}

std::expected<Sample, base::json::Error> read_sample_line(std::string_view line) {
  return base::json::from_text<Sample>(line, strict_text());
}

}  // namespace corvane

namespace base::json {

std::expected<corvane::LinkSource, Error> Codec<corvane::LinkSource>::read(const Value& v, const Context& ctx) {
  auto word = Codec<Word>::read(v, ctx);
  if (!word) return std::unexpected(std::move(word).error());
  // Reading goes through the four-word enum, so only those four names are accepted and each maps
  // to byte 0 to 3.
  return corvane::LinkSource::from_byte(static_cast<uint8_t>(*word));
}

Json Codec<corvane::LinkSource>::write(const corvane::LinkSource& s) {
  // Only the four named bytes reach a sample; anything else is written as unknown.
  uint8_t raw = s.raw <= 3 ? s.raw : 0;
  return Codec<Word>::write(static_cast<Word>(raw));
}

void Codec<corvane::LinkSource>::write_text(std::string& out, const corvane::LinkSource& s) {
  uint8_t raw = s.raw <= 3 ? s.raw : 0;
  Codec<Word>::write_text(out, static_cast<Word>(raw));
}

std::expected<corvane::Sample, Error> Codec<corvane::Sample>::read(const Value& v, const Context& ctx) {
  // Read through SampleFields so the field names and their rules come from the one description,
  // then moved member by member into the transport's Sample.
  auto f = Codec<corvane::detail::SampleFields>::read(v, ctx);
  if (!f) return std::unexpected(std::move(f).error());
  corvane::Sample s;
  s.t = f->t;
  s.left = std::move(f->left);
  s.right = std::move(f->right);
  s.combinedSoc = f->combinedSoc;
  s.usb = std::move(f->usb);
  s.errors = std::move(f->errors);
  return s;
}

Json Codec<corvane::Sample>::write(const corvane::Sample& s) {
  corvane::detail::SampleFields f{s.t, s.left, s.right, s.combinedSoc, s.usb, s.errors};
  Json j = Codec<corvane::detail::SampleFields>::write(f);
  // The description writes `errors` even when empty; it is removed here so the stored line matches
  // write_text.
  if (s.errors.empty()) j.erase("errors");
  return j;
}

void Codec<corvane::Sample>::write_text(std::string& out, const corvane::Sample& s) {
  // As write(): the description's fields in its order, an empty `errors` left out. Written from the
  // sample itself, without a copy: the live view writes a week of them in one reply.
  const auto& [t, left, right, combined, usb, errors] = Describe<corvane::detail::SampleFields>::fields;
  const auto key = [&](std::string_view name) {
    write_string(out, name);
    out += ':';
  };
  out += '{';
  key(t.name);
  write_integer(out, s.t);
  out += ',';
  key(left.name);
  base::json::write_text(out, s.left);
  out += ',';
  key(right.name);
  base::json::write_text(out, s.right);
  // combinedSoc and usb are left out when absent, as kSkipIfNone does for write().
  if (s.combinedSoc) {
    out += ',';
    key(combined.name);
    write_integer(out, *s.combinedSoc);
  }
  if (s.usb) {
    out += ',';
    key(usb.name);
    base::json::write_text(out, *s.usb);
  }
  if (!s.errors.empty()) {
    out += ',';
    key(errors.name);
    base::json::write_text(out, s.errors);
  }
  out += '}';
}

}  // namespace base::json
