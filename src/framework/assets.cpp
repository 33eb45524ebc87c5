/*
 * Serves the embedded interface files: a request URI is cut down to a path, resolved through the
 * fallback chain against the hashed index, and the matching entry's Brotli bytes are decompressed
 * and returned with a content type chosen by extension. Lookups go through find, which trusts the
 * generated index to be collision-free, so a path that is present always lands in its own slot.
 */
#include "framework/assets.h"

#include "base/utf8.h"

#include <brotli/decode.h>

#include <array>

namespace framework {

std::uint64_t asset_hash(std::uint64_t seed, std::string_view path) {
  // Mixing the seed into the FNV offset basis lets the build choose a seed that gives every path
  // its own slot.
  std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
  for (unsigned char c : path) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  // Final mix so that the low bits depend on every byte.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

const EmbeddedAsset* AssetStore::find(std::string_view path) const {
  if (table_.slots.empty()) return nullptr;
  // Masking picks the slot only because the slot count is a power of two.
  std::uint64_t slot = asset_hash(table_.seed, path) & (table_.slots.size() - 1);
  std::uint16_t index = table_.slots[slot];
  // An index past the entries is treated like an empty slot rather than read out of range.
  if (index == 0 || index > table_.entries.size()) return nullptr;
  const EmbeddedAsset& entry = table_.entries[index - 1];
  // A path that is not in the table can still hash to an occupied slot, so the stored path must
  // match exactly.
  return entry.path == path ? &entry : nullptr;
}

bool AssetStore::contains(std::string_view path) const { return find(path) != nullptr; }

std::optional<std::vector<std::uint8_t>> AssetStore::get_asset(std::string_view path) const {
  const EmbeddedAsset* entry = find(path);
  if (entry == nullptr) return std::nullopt;
  return brotli_decompress(entry->brotli);
}

std::optional<std::string> AssetStore::resolve(std::string_view request_path) const {
  std::string_view path = request_path;
  if (path.ends_with('/')) path.remove_suffix(1);
  auto decoded = percent_decode(path);
  // An undecodable path, such as one with "%zz", still falls back to the main page.
  if (!decoded) return contains("/index.html") ? std::optional<std::string>("/index.html") : std::nullopt;
  std::string name = *decoded;
  if (name.starts_with('/')) name.erase(0, 1);
  // For example, "/" loses its trailing slash and then its leading one, leaving "", which becomes
  // "/index.html".
  if (name.empty()) name = "index.html";
  // For "/layout/" this tries "/layout", "/layout.html" and "/layout/index.html" in that order.
  for (const std::string& candidate : {"/" + name, "/" + name + ".html", "/" + name + "/index.html"}) {
    if (contains(candidate)) return candidate;
  }
  if (contains("/index.html")) return std::string("/index.html");
  return std::nullopt;
}

std::optional<ServedAsset> AssetStore::serve(std::string_view uri) const {
  // Take scheme and host off: "corvane://localhost/a/b?x#y" -> "/a/b".
  std::string_view rest = uri;
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
    auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  auto path = resolve(rest);
  if (!path) return std::nullopt;
  auto bytes = get_asset(*path);
  if (!bytes) return std::nullopt;
  return ServedAsset{*path, std::move(*bytes), std::string(content_type_for(*path))};
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".wasm", "application/wasm"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".map", "application/json"},
  }};
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "_redirects") return "text/plain";  // the static-hosting rule file
  for (const auto& [ext, type] : kTypes) {
    // The length test keeps a bare name such as ".css" from matching its own extension.
    if (name.size() > ext.size() && name.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // An escape needs two characters after the '%', so a trailing "%4" fails, while "%41" decodes
    // to 'A'.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Decoding can produce "%00" or broken UTF-8, so the result is checked as a whole.
  if (out.find('\0') != std::string::npos || !base::utf8_valid(out)) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> data) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out;
  size_t available_in = data.size();
  const std::uint8_t* next_in = data.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  // Each pass drains up to 64 KiB of output; running out of input ends the loop with a result
  // other than success.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.insert(out.end(), chunk.data(), next_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Bytes left over after the end of the stream count as corruption, and so does empty input.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

}  // namespace framework
