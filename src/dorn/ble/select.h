#pragma once
// Picking one board out of a scan: the GATT profile a user needs (ServiceFilter), an optional query
// (the board the user named), and the readable labels of the boards named in the answer.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dorn/ble/backend.h"
#include "dorn/smp/smp_error.h"

namespace dorn::ble {

class ServiceFilter {
 public:
  virtual ~ServiceFilter() = default;
  [[nodiscard]] virtual bool matches(const ScannedBoard& board) const = 0;
};

// Each accepts a board carrying one of its services in `uuids`, or the board service in `services`.
class FirmwareUpdateFilter final : public ServiceFilter {
 public:
  bool matches(const ScannedBoard& board) const override;
};
class SmpFilter final : public ServiceFilter {
 public:
  bool matches(const ScannedBoard& board) const override;
};
class LiveFilter final : public ServiceFilter {
 public:
  bool matches(const ScannedBoard& board) const override;
};

namespace selection {
struct Found {
  const ScannedBoard* board;
};
struct Nothing {};
struct Several {
  std::vector<std::string> labels;
};
struct NotBonded {
  std::string label;
};
}  // namespace selection
using BoardSelection = std::variant<selection::Found, selection::Nothing, selection::Several, selection::NotBonded>;

// Candidates: accepted boards whose path equals the query (ASCII case folded), whose lower-cased
// name contains the lower-cased query, or whose address (from the path) equals the query (ASCII
// case folded); without a query every accepted board. Connected candidates win over the rest.
[[nodiscard]] BoardSelection select_boards(const std::vector<ScannedBoard>& boards,
                                           const std::optional<std::string>& query, const ServiceFilter& filter);

// "Wireless Pellion Name", "Pellion (/path)", "Name" or the path.
[[nodiscard]] std::string board_label(const ScannedBoard& board);

// The SMP user's choice: the board, or NoBoard, Ambiguous or Transport (not bonded).
[[nodiscard]] std::expected<ScannedBoard, smp::SmpError> find_board(const std::vector<ScannedBoard>& boards,
                                                                    const std::optional<std::string>& query);

}  // namespace dorn::ble
