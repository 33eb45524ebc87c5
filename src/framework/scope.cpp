/*
 * Matches absolute paths against glob patterns split into slash-separated levels, and checks paths
 * against an asset scope. glob_match refuses relative paths and paths with empty, "." or ".."
 * levels, then hands both level lists to match_levels. match_levels branches on "**" and leaves
 * single levels to match_level. AssetScope::allows expands $HOME and $LOCALDATA again on every
 * call and accepts as soon as one pattern matches.
 */
#include "framework/scope.h"

namespace framework {

namespace {

// There is always at least one part: "a//b" gives "a", "", "b", and "" gives a single empty part,
// which is how glob_match's empty-level check rejects "/", "//" and trailing slashes.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t slash = text.find('/', start);
    parts.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// "*" and "?" within one level.
bool match_level(std::string_view pattern, std::string_view text) {
  // Backtracking: star holds the last '*' and mark the text position it began at. On a mismatch
  // the star takes one more character. Example: "a*c" on "abc" fails at b against c, retries with
  // the star covering "b", then matches c.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Whether pattern levels from `p` match path levels from `t`. `failed` remembers the pairs already
// known not to match, so a pattern with several "**" takes polynomial time, not exponential.
bool match_levels(const std::vector<std::string_view>& pattern, size_t p, const std::vector<std::string_view>& path,
                  size_t t, std::vector<bool>& failed) {
  // failed is a table of (pattern levels + 1) by (path levels + 1), indexed p * width + t; only
  // "**" positions are ever recorded.
  const size_t width = path.size() + 1;
  while (p < pattern.size()) {
    if (pattern[p] == "**") {
      if (failed[p * width + t]) return false;
      // skip starts at t so "**" may take no level, and runs up to path.size() inclusive so it may
      // take all the remaining ones.
      for (size_t skip = t; skip <= path.size(); ++skip) {
        if (match_levels(pattern, p + 1, path, skip, failed)) return true;
      }
      failed[p * width + t] = true;
      return false;
    }
    if (t >= path.size() || !match_level(pattern[p], path[t])) return false;
    ++p;
    ++t;
  }
  return t == path.size();
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The next search starts past the inserted text, so a replacement that contains `from` is not
  // expanded again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view path) {
  if (!path.starts_with('/') || !pattern.starts_with('/')) return false;
  auto levels = split(path.substr(1));
  for (auto level : levels) {
    if (level.empty() || level == "." || level == "..") return false;
  }
  auto pattern_levels = split(pattern.substr(1));
  std::vector<bool> failed((pattern_levels.size() + 1) * (levels.size() + 1), false);
  return match_levels(pattern_levels, 0, levels, 0, failed);
}

std::vector<std::string> AssetScope::expand(std::string_view home, std::string_view local_data) const {
  std::vector<std::string> out;
  for (std::string pattern : patterns_) {
    // A folder that could not be determined allows nothing.
    if ((home.empty() && pattern.find("$HOME") != std::string::npos) ||
        (local_data.empty() && pattern.find("$LOCALDATA") != std::string::npos)) {
      continue;
    }
    replace_all(pattern, "$LOCALDATA", local_data);
    replace_all(pattern, "$HOME", home);
    out.push_back(std::move(pattern));
  }
  return out;
}

bool AssetScope::allows(std::string_view path, std::string_view home, std::string_view local_data) const {
  for (const auto& pattern : expand(home, local_data)) {
    if (glob_match(pattern, path)) return true;
  }
  return false;
}

}  // namespace framework
