#include "framework/links.h"

#include <cctype>

namespace framework {

std::string link_scheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return {};
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return scheme;
}

std::optional<std::string> link_argument(const std::vector<std::string>& argv, const std::vector<std::string>& schemes) {
  if (argv.size() != 2) return std::nullopt;
  std::string scheme = link_scheme(argv[1]);
  if (scheme.empty()) return std::nullopt;
  for (const auto& ours : schemes) {
    if (scheme == ours) return argv[1];
  }
  return std::nullopt;
}

}  // namespace framework
