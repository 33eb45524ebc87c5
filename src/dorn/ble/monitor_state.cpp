// The monitor's bookkeeping and its readers of ids and modaliases: nothing here touches the bus.
#include "dorn/ble/monitor.h"

#include "dorn/ble/tree.h"
#include "dorn/ble/uuids.h"
#include "dorn/core/device_table.h"

namespace dorn::ble {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// An unsigned 16-bit hexadecimal number, one leading "+" allowed.
std::optional<uint16_t> hex16(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (!is_hex(c)) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (upper(c) - 'A' + 10));
    // The check runs after each digit, so "10000" fails once its fifth digit makes 0x10000, before
    // any further digit could overflow.
    if (v > 0xFFFF) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

}  // namespace

std::string_view presence_name(Presence p) {
  switch (p) {
    case Presence::Connected: return "Connected";
    case Presence::Nearby: return "Nearby";
    case Presence::Paired: return "Paired";
  }
  // Reached only for a value outside the three enumerators.
  return "Paired";
}

std::optional<std::string> address_from_id(std::string_view id) {
  constexpr std::string_view kPrefix = "BluetoothLE#";
  std::string_view rest;
  if (id.size() >= kPrefix.size() && id.starts_with(kPrefix)) {
    rest = id.substr(kPrefix.size());
    // Keeps only what follows the last dash, for example "aa:bb:cc:dd:ee:ff" from
    // "BluetoothLE#x-aa:bb:cc:dd:ee:ff".
    if (auto dash = rest.rfind('-'); dash != std::string_view::npos) rest = rest.substr(dash + 1);
  } else {
    auto slash = id.rfind('/');
    rest = slash == std::string_view::npos ? id : id.substr(slash + 1);
    if (!rest.starts_with("dev_")) return std::nullopt;
    rest.remove_prefix(4);
  }
  // Splits on '_' or ':' and uppercases as it goes, so "aa_bb_cc_dd_ee_ff" becomes six pieces that
  // are joined as "AA:BB:CC:DD:EE:FF"; a wrong count or a non-hex pair gives nothing.
  std::vector<std::string> pieces(1);
  for (char c : rest) {
    if (c == '_' || c == ':')
      pieces.emplace_back();
    else
      pieces.back() += upper(c);
  }
  if (pieces.size() != 6) return std::nullopt;
  std::string out;
  for (const auto& p : pieces) {
    if (p.size() != 2 || !is_hex(p[0]) || !is_hex(p[1])) return std::nullopt;
    if (!out.empty()) out += ':';
    out += p;
  }
  return out;
}

uint8_t model_from_modalias(std::string_view modalias) {
  if (!modalias.starts_with("usb:v")) return core::kNoModel;
  auto rest = modalias.substr(5);
  auto p = rest.find('p');
  if (p == std::string_view::npos) return core::kNoModel;
  auto vendor = hex16(rest.substr(0, p));
  auto product_text = rest.substr(p + 1);
  // Anything from the first 'd' onward is dropped, so "usb:v1234p5678d0100" gives vendor 0x1234
  // and product 0x5678.
  if (auto d = product_text.find('d'); d != std::string_view::npos) product_text = product_text.substr(0, d);
  auto product = hex16(product_text);
  if (!vendor || !product) return core::kNoModel;
  // A keyboard running its firmware: the device table's keyboard rows, as over USB.
  const auto cls = core::classify_device(*vendor, *product);
  return cls && !cls->is_bootloader() ? cls->model : core::kNoModel;
}

std::optional<BoardStatus> board_status_from(const ScannedBoard& board) {
  if (!carries_norvik_service(board)) return std::nullopt;
  Presence presence;
  // Presence follows a fixed priority of connected, then having an RSSI, then paired; a board with
  // none of these is not reported.
  if (board.connected)
    presence = Presence::Connected;
  else if (board.rssi)
    presence = Presence::Nearby;
  else if (board.paired)
    presence = Presence::Paired;
  else
    return std::nullopt;
  uint8_t model = 255;
  // Boards with the board service get the fixed model 4 without looking at the modalias, and
  // boards with neither keep 255.
  if (contains(board.services, kBoardService))
    model = 4;
  else if (board.modalias)
    model = model_from_modalias(*board.modalias);
  return BoardStatus{board.path, board.name, address_from_id(board.path), board.battery, presence, model};
}

std::vector<MonitorEvent> MonitorState::pass(const std::vector<ScannedBoard>& boards) {
  // Any successful scan ends a run of failures, so the next failure is logged again.
  failing_ = false;
  std::vector<MonitorEvent> events;
  std::set<std::string> seen;
  for (const auto& board : boards) {
    auto status = board_status_from(board);
    if (!status) continue;
    seen.insert(status->id);
    // Being seen resets the miss count, so only consecutive misses lead to removal.
    missing_.erase(status->id);
    auto known = known_.find(status->id);
    if (known == known_.end())
      events.push_back(monitor_event::Added{*status});
    else if (!(known->second == *status))
      events.push_back(monitor_event::Changed{*status});
    known_[status->id] = std::move(*status);
  }
  for (auto it = known_.begin(); it != known_.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    // A known board missing from this scan counts one miss; for example, it is missed in pass 1
    // with no event and removed in pass 2.
    if (++missing_[it->first] >= 2) {
      missing_.erase(it->first);
      events.push_back(monitor_event::Removed{it->first});
      it = known_.erase(it);
    } else {
      ++it;
    }
  }
  return events;
}

bool MonitorState::failed() {
  // Returns true only on the transition from succeeding to failing, which gives one log per run.
  bool first = !failing_;
  failing_ = true;
  return first;
}

}  // namespace dorn::ble
