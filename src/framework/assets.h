#pragma once
// The interface's files, compressed into the program at build time.
//
// The build compresses every file of ui/dist with Brotli into a generated table
// (path, compressed bytes) with a collision-free hash index over the paths, so a
// lookup is one hash, one slot and one comparison. Files are decompressed only
// when asked for.
//
// Serving a request under the private scheme: scheme and host come off, a
// trailing "/" is dropped, the rest is percent-decoded and its leading "/"
// removed; an empty path means "index.html". Lookups, in order: the path, the
// path + ".html", the path + "/index.html", then "index.html" itself, so every
// route of the interface's router loads the page.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace framework {

struct EmbeddedAsset {
  std::string_view path;  // begins with "/"
  std::span<const std::uint8_t> brotli;
};

// The generated table and its index.
struct AssetTable {
  std::span<const EmbeddedAsset> entries;
  // Index slots: entry number + 1, 0 for an empty slot. Size is a power of two.
  std::span<const std::uint16_t> slots;
  std::uint64_t seed = 0;
};

// The index hash: FNV-1a over the bytes, started from the seed.
std::uint64_t asset_hash(std::uint64_t seed, std::string_view path);

// A served file.
struct ServedAsset {
  std::string path;  // the table path that was served, with its leading "/"
  std::vector<std::uint8_t> bytes;
  std::string content_type;
};

class AssetStore {
 public:
  AssetStore() = default;
  explicit AssetStore(AssetTable table) : table_(table) {}

  // The decompressed bytes of the file whose table path equals `path`
  // (which carries one leading "/"), or nothing.
  std::optional<std::vector<std::uint8_t>> get_asset(std::string_view path) const;
  // Whether a file with that table path exists (no decompression).
  bool contains(std::string_view path) const;
  // Answers a request for `uri` (for example "corvane://localhost/layout").
  std::optional<ServedAsset> serve(std::string_view uri) const;
  // Resolves a request path (already without scheme and host) to a table path,
  // following the fallback chain.
  std::optional<std::string> resolve(std::string_view request_path) const;

  std::size_t size() const { return table_.entries.size(); }
  std::span<const EmbeddedAsset> entries() const { return table_.entries; }

 private:
  const EmbeddedAsset* find(std::string_view path) const;
  AssetTable table_;
};

// Content type by extension: text/html, text/javascript, text/css,
// application/wasm, image/svg+xml, image/png, image/vnd.microsoft.icon, fonts,
// text/plain; anything else application/octet-stream.
std::string_view content_type_for(std::string_view path);

// Percent-decodes `text`. Returns nothing for a malformed escape or a result
// that is not valid UTF-8 or holds a NUL byte.
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view text);

// Decompresses one Brotli stream; nothing when it is corrupt.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> data);

}  // namespace framework
