// Local-file requests of the page: the percent-decoded path and the asset scope's decision.
//
// The first byte splits the input into a glob pattern and a path. Invariants: a decoded path is
// valid UTF-8 without NUL and encodes back to itself; a path the scope allows is absolute and has
// no ".", ".." or empty level; the fixed scope of the program never allows a path outside it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "check.h"
#include "framework/assets.h"
#include "framework/scope.h"

namespace {

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// `path` is `folder` or lies below it.
bool inside(std::string_view path, std::string_view folder) {
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

bool plain_levels(std::string_view path) {
  if (!path.starts_with('/')) return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view level = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (level.empty() || level == "." || level == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t cut = std::min<size_t>(data[0], rest.size());
  std::string_view pattern = rest.substr(0, cut);
  std::string_view raw = rest.substr(cut);

  auto decoded = framework::percent_decode(raw);
  if (!decoded) return 0;
  FUZZ_CHECK(base::utf8_valid(*decoded));
  FUZZ_CHECK(decoded->find('\0') == std::string::npos);
  auto again = framework::percent_decode(percent_encode(*decoded));
  FUZZ_CHECK(again && *again == *decoded);

  if (framework::glob_match(pattern, *decoded)) FUZZ_CHECK(plain_levels(*decoded));
  framework::AssetScope scope({"$HOME/.local/share/icons/**", "/usr/share/icons/**", "$LOCALDATA/**"});
  if (scope.allows(*decoded, "/home/u", "/home/u/.local/share/corvane")) {
    FUZZ_CHECK(plain_levels(*decoded));
    FUZZ_CHECK(inside(*decoded, "/home/u/.local/share/icons") || inside(*decoded, "/usr/share/icons") ||
               inside(*decoded, "/home/u/.local/share/corvane"));
  }
  return 0;
}
