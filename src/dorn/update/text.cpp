/*
 * Shared text helpers for update messages: short hashes, the sentence for a half's state after its
 * restart, half names and their order, and a check of the hashes the board reports against the
 * bundle's images. side_text builds on left_first and half_texts.
 */
#include "dorn/update/text.h"

#include <algorithm>
#include <ranges>

#include <fmt/format.h>

#include "base/format.h"
#include "base/overload.h"
#include "dorn/update/mcuboot.h"

namespace dorn::update {

std::string short_hash(std::span<const uint8_t> hash) {
  std::string hex = base::hex_text(hash);
  // Up to 20 hex digits are returned whole; a 32-byte hash of 64 digits becomes 8 digits, "…", and
  // 8 digits.
  if (hex.size() <= 20) return hex;
  return hex.substr(0, 8) + "\u2026" + hex.substr(hex.size() - 8);
}

std::string running_report_text(const RunningReport& report, Half half) {
  namespace rr = running_report;
  return std::visit(
      base::Overload{
          [&](const rr::Written& w) {
            return fmt::format("The {} half came back running {}.", half_text(half), short_hash(w.hash));
          },
          [&](const rr::Different& d) {
            // An empty hash means the half reports nothing running.
            if (d.hash.empty())
              return fmt::format("The {} half came back but reports nothing running.", half_text(half));
            return fmt::format("The {} half came back running {} ({}), not the image that was written.",
                               half_text(half), short_hash(d.hash), d.version.empty() ? "(no version)" : d.version);
          },
          [&](const rr::Problem& p) { return p.text; },
      },
      report);
}

std::vector<std::string> half_texts(std::span<const Half> halves) {
  std::vector<std::string> out;
  out.reserve(halves.size());
  for (Half h : halves) out.emplace_back(half_text(h));
  return out;
}

std::vector<Half> left_first(std::span<const Half> halves) {
  std::vector<Half> out(halves.begin(), halves.end());
  // Sorts by Half's own order; duplicates are kept.
  std::ranges::stable_sort(out);
  return out;
}

std::string side_text(std::span<const Half> halves) {
  std::string out;
  for (const auto& text : half_texts(left_first(halves))) {
    if (!out.empty()) out += " and ";
    out += text;
  }
  return out;
}

std::optional<std::string> carrying_text(std::span<const CarriedHash> carried, const Bundle& bundle) {
  for (const auto& [half, hash] : carried) {
    auto expected = image_hash(half == Half::Left ? bundle.left_image : bundle.right_image);
    // A half is skipped when its bundle image yields no hash or the hashes match; the first
    // mismatch ends the search.
    if (!expected || std::ranges::equal(*expected, hash)) continue;
    return fmt::format("the {} half is carrying {}", half_text(half),
                       hash.empty() ? std::string("nothing it would name") : short_hash(hash));
  }
  return std::nullopt;
}

}  // namespace dorn::update
