/*
 * Opens a live link to one keyboard over Bluetooth through BlueZ. open_ble_live opens the backend,
 * scans, and lets select_boards pick exactly one board matching board_key under LiveFilter; no
 * match, several matches or an unbonded board end the attempt. It then stops discovery, connects
 * the keyboard-to-host characteristic for notifications and the host-to-keyboard one for writing,
 * drops the backend and hands both links to a spawned HID worker. Each failure is returned as a
 * ConnectionError whose kind tells a missing board or old firmware from a transport failure.
 */
#include "cvn/transport/ble_live.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/overload.h"
#include "dorn/ble/bluez.h"
#include "dorn/ble/select.h"
#include "dorn/ble/uuids.h"

namespace cvn::transport {
namespace {

using Kind = ConnectionError::Kind;
namespace ble = dorn::ble;

ConnectionError transport(std::string text) { return ConnectionError{Kind::Transport, std::move(text)}; }

// A board whose firmware has no live service lacks the characteristic, which is not a link failure.
ConnectionError link_error(ble::BleError error) {
  // The Missing case carries no text; every other BleError is turned into transport text.
  if (error.is<ble::BleError::Missing>()) return ConnectionError{Kind::WirelessFirmware, {}};
  return transport(ble::ble_error_text(std::move(error)));
}

}  // namespace

std::expected<dorn::core::HidWorker, ConnectionError> open_ble_live(const std::string& board_key, base::Clock& clock) {
  // Released on every way out; the links it opened outlive it.
  auto backend = ble::BluezBackend::open(clock);
  if (!backend) return std::unexpected(transport("no Bluetooth adapter"));
  auto boards = backend->scan();
  if (!boards) return std::unexpected(transport(ble::ble_error_text(std::move(boards.error()))));

  std::string path;
  std::optional<ConnectionError> refused;
  // Only Found sets path; the other outcomes set refused, so path is non-empty whenever refused
  // stays empty.
  std::visit(base::Overload{
                 [&](const ble::selection::Found& f) { path = f.board->path; },
                 [&](const ble::selection::Nothing&) { refused = ConnectionError{Kind::DeviceNotFound, {}}; },
                 [&](const ble::selection::Several& s) {
                   refused = transport(fmt::format("more than one board matches: {}", fmt::join(s.labels, ", ")));
                 },
                 [&](const ble::selection::NotBonded& n) {
                   refused = transport(ble::ble_error_text(ble::BleError::NotBonded{n.label}));
                 },
             },
             ble::select_boards(*boards, board_key, ble::LiveFilter{}));
  if (refused) return std::unexpected(std::move(*refused));

  // Scanning is stopped once the board is chosen, before any connection is made.
  backend->stop_discovery();
  auto notify = backend->connect_with(path, ble::kLiveService, ble::kLiveKeyboardToHost,
                                      ble::LinkFlags{.notify = true});
  // The notify link is made first; if the write link then fails, the notify link is dropped as the
  // function returns.
  if (!notify) return std::unexpected(link_error(std::move(notify.error())));
  // The write socket BlueZ hands out, or D-Bus writes when it has none.
  auto write = backend->connect_with(path, ble::kLiveService, ble::kLiveHostToKeyboard,
                                     ble::LinkFlags{.acquire = true});
  if (!write) return std::unexpected(link_error(std::move(write.error())));
  backend.reset();

  // The worker takes ownership of both links; a spawn failure returns its text as a transport
  // error.
  auto worker = dorn::core::spawn_hid_worker(dorn::core::LiveLink{std::move(*notify), std::move(*write)});
  if (!worker) return std::unexpected(transport(worker.error().text()));
  return std::move(*worker);
}

}  // namespace cvn::transport
