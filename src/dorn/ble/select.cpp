/*
 * Chooses a board from scan results for commands that need one. A per-command filter keeps the
 * boards offering a relevant service, and a query, when given, matches a path, a name substring or
 * an address. If any candidate is connected, the unconnected ones are dropped. The count and
 * bonding state of what remains decide the outcome, and find_board turns that outcome into an SMP
 * error or the chosen board.
 */
#include "dorn/ble/select.h"

#include <algorithm>

#include "base/utf8.h"
#include "dorn/ble/monitor.h"
#include "dorn/ble/tree.h"
#include "dorn/ble/uuids.h"
#include "dorn/core/device_table.h"

namespace dorn::ble {
namespace {

// Accepts a board whose advertised UUIDs include any listed service, or whose resolved services
// include the board service regardless of the list.
bool accepts(const ScannedBoard& b, std::initializer_list<Uuid> services) {
  for (Uuid u : services)
    if (contains(b.uuids, u)) return true;
  return contains(b.services, kBoardService);
}

// Folds ASCII letters only, which is enough for object paths and hexadecimal addresses.
bool ascii_equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

}  // namespace

bool FirmwareUpdateFilter::matches(const ScannedBoard& b) const { return accepts(b, {kFirmwareUpdateService}); }
bool SmpFilter::matches(const ScannedBoard& b) const {
  return accepts(b, {kMcumgrService, kSmpService, kFirmwareUpdateService});
}
bool LiveFilter::matches(const ScannedBoard& b) const { return accepts(b, {kLiveService, kFirmwareUpdateService}); }

std::string board_label(const ScannedBoard& board) {
  std::optional<std::string_view> model;
  if (contains(board.services, kBoardService))
    model = core::model_name(uint8_t{4});
  else if (board.modalias)
    model = core::model_name(model_from_modalias(*board.modalias));
  if (model && board.name) return std::string(*model) + " " + *board.name;
  if (model) return std::string(*model) + " (" + board.path + ")";
  if (board.name) return *board.name;
  return board.path;
}

BoardSelection select_boards(const std::vector<ScannedBoard>& boards, const std::optional<std::string>& query,
                             const ServiceFilter& filter) {
  // Lowered once here so that each name is compared against the same folded query.
  const std::optional<std::string> q = query ? std::optional(base::lower_for_display(*query)) : std::nullopt;
  std::vector<const ScannedBoard*> candidates;
  for (const auto& b : boards) {
    if (!filter.matches(b)) continue;
    // A board matches when there is no query, when its path equals the query ignoring ASCII case,
    // or when its lowered name contains the lowered query.
    bool match = !query || ascii_equal_folded(b.path, *query) ||
                 (b.name && base::lower_for_display(*b.name).find(*q) != std::string::npos);
    if (!match && query)
      if (auto address = address_from_id(b.path)) match = ascii_equal_folded(*address, *query);
    if (match) candidates.push_back(&b);
  }
  // Connected boards win, so one connected board and two nearby ones matching "dorn" give Found or
  // NotBonded for the connected one rather than Several.
  if (std::any_of(candidates.begin(), candidates.end(), [](auto* b) { return b->connected; }))
    std::erase_if(candidates, [](auto* b) { return !b->connected; });
  if (candidates.empty()) return selection::Nothing{};
  if (candidates.size() == 1) {
    // A single candidate counts as found only when it is paired; otherwise its label is returned
    // so the message can name it.
    if (candidates[0]->paired) return selection::Found{candidates[0]};
    return selection::NotBonded{board_label(*candidates[0])};
  }
  selection::Several several;
  for (auto* b : candidates) several.labels.push_back(board_label(*b));
  return several;
}

std::expected<ScannedBoard, smp::SmpError> find_board(const std::vector<ScannedBoard>& boards,
                                                      const std::optional<std::string>& query) {
  auto chosen = select_boards(boards, query, SmpFilter{});
  if (auto* found = std::get_if<selection::Found>(&chosen)) return *found->board;
  if (auto* several = std::get_if<selection::Several>(&chosen))
    return std::unexpected(smp::SmpError::Ambiguous{std::move(several->labels)});
  if (auto* unbonded = std::get_if<selection::NotBonded>(&chosen))
    return std::unexpected(
        smp::SmpError::Transport{smp::LinkError(smp::LinkError::Io{ble_error_text(BleError::NotBonded{unbonded->label})})});
  // Nothing matched, and the query is passed along, or left empty when none was given.
  return std::unexpected(smp::SmpError::NoBoard{query});
}

}  // namespace dorn::ble
