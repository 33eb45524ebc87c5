/*
 * Turns post-restart checks into the sentences and the error that end a failed wireless update.
 * collect_problems orders the entries by half and keeps the sentence of each one that did not
 * report the written image, then adds `extra`. revert_error picks the Reverted or NotReverted tag
 * from which halves failed to go back, and names them with text.h's helpers.
 */
#include "dorn/update/restart_checks.h"

#include <algorithm>

#include <fmt/format.h>

namespace dorn::update {

std::optional<std::vector<std::string>> collect_problems(std::span<const VerifyEntry> entries,
                                                         const std::optional<std::string>& extra) {
  std::vector<const VerifyEntry*> ordered;
  for (const auto& e : entries) ordered.push_back(&e);
  // The sort works on pointers, so the caller's entries stay untouched; being stable, entries of
  // the same half keep their given order.
  std::ranges::stable_sort(ordered, {}, &VerifyEntry::half);
  std::vector<std::string> problems;
  for (const VerifyEntry* e : ordered)
    if (!std::holds_alternative<running_report::Written>(e->report))
      problems.push_back(running_report_text(e->report, e->half));
  // `extra` is added even when every half came back right, which makes the result non-empty.
  if (extra) problems.push_back(*extra);
  if (problems.empty()) return std::nullopt;
  return problems;
}

ErrorChain revert_error(std::span<const RevertCheck> results, std::string_view detail) {
  std::vector<Half> stuck;
  for (const auto& r : results)
    if (!r.reverted) stuck.push_back(r.half);
  // No results at all also counts as Reverted.
  if (stuck.empty())
    return tagged_error({UpdateErrorKind{UpdateErrorKind::Tag::Reverted, {}}, std::nullopt,
                         error_from_message(fmt::format("Flashing failed and reverted to the previous firmware; {}",
                                                        detail))});
  stuck = left_first(stuck);
  std::optional<Half> half;
  // The error names a single half only when exactly one did not revert.
  if (stuck.size() == 1) half = stuck.front();
  auto message = fmt::format("Flashing failed, the {} side did not revert; {}", side_text(stuck), detail);
  return tagged_error({UpdateErrorKind{UpdateErrorKind::Tag::NotReverted, stuck}, half,
                       error_from_message(std::move(message))});
}

}  // namespace dorn::update
