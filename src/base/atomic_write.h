#pragma once
// Replacing a file in one step: the one way the program writes a whole file.
//
// The content goes to a sibling temporary file, which is flushed to disk and then renamed over the
// target, so a reader (or a crash) sees the old file or the new one, never a torn or empty one. A
// file replaced keeps its permission bits, as one overwritten in place would (a private file stays
// private); a new one gets 0666 less the umask, or 0600 for a secret. Writers of one target take
// turns, and a store that numbers its copies passes the number as `generation`: a copy older than
// the last one written is dropped instead of replacing a newer file. A write that fails leaves the
// target as it was and removes the temporary file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error_variant.h"
#include "base/result.h"

namespace base {

enum class FileMode {
  Normal,  // a new file 0666 and new folders 0777, less the umask; a file replaced keeps its bits
  Secret,  // file 0600 and new folders 0700: for anything holding a credential
};

// Where the content is written before it is moved over the target.
enum class Sibling {
  // The target's `json_tmp_path`, for the program's own stores: what an earlier failed write left
  // there is replaced, and clearing the store removes it by that name. Missing folders above the
  // target are made.
  JsonTmp,
  // A fresh sibling with a unique name, made with O_EXCL: for a file the user chose, whose folder
  // may hold anything and must exist.
  Unique,
};

// The target's name with its extension replaced by "json.tmp" (a name without one, or whose only
// dot comes first, gets ".json.tmp" appended).
std::filesystem::path json_tmp_path(const std::filesystem::path& target);

[[nodiscard]] std::expected<void, IoError> atomic_write(const std::filesystem::path& target, std::string_view content,
                                                        FileMode mode = FileMode::Normal,
                                                        std::optional<uint64_t> generation = std::nullopt,
                                                        Sibling sibling = Sibling::JsonTmp);

// Why atomic_fill left the target as it was.
struct FillErrorCases {
  // No sibling could be made beside the target.
  struct Sibling { IoError io; std::string text() const { return io.text(); } };
  // `fill` did not write it: its own text.
  struct Fill { std::string message; std::string text() const { return message; } };
  // It could not take the target's mode, reach the disk or move over the target.
  struct Replace { IoError io; std::string text() const { return io.text(); } };
  using Variant = std::variant<Sibling, Fill, Replace>;
};
struct FillError : ErrorVariant<FillErrorCases> {
  using ErrorVariant::ErrorVariant;
};

// Writes a sibling: the path of an empty file made for this write alone, which the writer may fill
// in place or remove and make anew.
using FillFn = std::function<std::expected<void, std::string>(const std::filesystem::path& sibling)>;

// As atomic_write with a unique sibling, for content that is not held in memory (a download of any
// size): `fill` writes it. A file replaced keeps its permission bits; a new one keeps what `fill`
// gave it, or 0600 for a secret.
[[nodiscard]] std::expected<void, FillError> atomic_fill(const std::filesystem::path& target, const FillFn& fill,
                                                         FileMode mode = FileMode::Normal);

}  // namespace base
