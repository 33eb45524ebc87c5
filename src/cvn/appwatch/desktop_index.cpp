#include "cvn/appwatch/desktop_index.h"

#include "cvn/appwatch/text.h"

namespace cvn::appwatch {

bool compare_apps(const AppInfo& a, const AppInfo& b) {
  const std::string la = unicode_lower(a.name), lb = unicode_lower(b.name);
  if (la != lb) return la < lb;
  return a.id < b.id;
}

DesktopIndex::DesktopIndex(const std::vector<AppInfo>&) {}

std::optional<std::string> DesktopIndex::resolve(std::span<const std::string>) const { return std::nullopt; }

Catalogue build_catalogue() { return {}; }

}  // namespace cvn::appwatch
