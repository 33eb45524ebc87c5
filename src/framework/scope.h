#pragma once
// Glob patterns that limit which local files the page may load.
//
// "**" matches any number of path levels (zero included), "*" any run of
// characters within one level, "?" one character other than "/". A path is
// matched only when it is absolute and holds no "." or ".." level and no empty
// level, so "/usr/share/icons/../../etc/passwd" never matches
// "/usr/share/icons/**".

#include <string>
#include <string_view>
#include <vector>

namespace framework {

bool glob_match(std::string_view pattern, std::string_view path);

class AssetScope {
 public:
  AssetScope() = default;
  // Patterns may use "$HOME" and "$LOCALDATA", replaced by `expand`.
  explicit AssetScope(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}

  // The patterns with $HOME and $LOCALDATA replaced.
  std::vector<std::string> expand(std::string_view home, std::string_view local_data) const;
  // Whether `path` is allowed under the expanded patterns.
  bool allows(std::string_view path, std::string_view home, std::string_view local_data) const;

  const std::vector<std::string>& patterns() const { return patterns_; }

 private:
  std::vector<std::string> patterns_;
};

}  // namespace framework
