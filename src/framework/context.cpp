/*
 * Answers the context's lookups by linear scans: windows by label, allow-list pairs by exact
 * match, opener URLs by prefix, plus page addresses.
 */
#include "framework/context.h"

namespace framework {

const WindowConfig* AppContext::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

bool AppContext::allows(std::string_view command, std::string_view label) const {
  for (const auto& entry : allow_list) {
    if (entry.command == command && entry.window == label) return true;
  }
  return false;
}

bool AppContext::opener_allows(std::string_view url) const {
  for (const auto& pattern : opener_url_scope) {
    // Patterns are "scheme:*" or "scheme://*": a prefix and anything after it.
    std::string_view prefix = pattern;
    if (prefix.ends_with('*')) prefix.remove_suffix(1);
    if (url.size() > prefix.size() && url.starts_with(prefix)) return true;
  }
  return false;
}

std::string AppContext::page_url(std::string_view page) const {
  std::string url = scheme + "://" + host + "/";
  if (page.starts_with('/')) page.remove_prefix(1);
  url += page;
  return url;
}

}  // namespace framework
