// The connection policy: what the program connects and closes on its own, and the pinned key kept in
// step with a wireless keyboard seen on both transports.
#include <algorithm>

#include "app/connection/connection.h"
#include "app/connection/listeners.h"
#include "app/common/settings.h"
#include "base/log.h"

namespace corvane {
namespace {

using RK = CloseReason::Kind;

// Turns the answer of on_devices_arrived into a background connect. An empty answer starts
// nothing: no device was chosen, or another thread won the claim.
void connect_answer(const framework::App& app, const std::optional<DeviceId>& id) {
  if (id) spawn_connect(app, *id);
}

}  // namespace

// Builds the key a device is pinned by. Over Bluetooth the key is only the bond, and only a
// Wireless Pellion that has a bond gets one. On a cable the key is the pid plus the layout id,
// with no bond. The layout id is the serial's text before its first '/', or the whole serial when
// it has no '/'. Example: serial "abc/7" gives layout "abc". A serial that starts with '/' gives
// an empty layout, and so no key.
std::optional<PinKey> pin_key_of(const DeviceInfo& d) {
  if (d.transport == Transport::Ble) {
    if (d.model == dorn::core::KeyboardModel::WirelessPellion && d.bond) return PinKey{0, "", d.bond};
    return std::nullopt;
  }
  if (!d.serial) return std::nullopt;
  std::string layout = d.serial->substr(0, d.serial->find('/'));
  if (layout.empty()) return std::nullopt;
  return PinKey{d.pid, std::move(layout), std::nullopt};
}

// A Bluetooth key always has an empty layout, so it can only match through the bond. A cable key
// matches on pid and layout together.
bool matches_pin(const DeviceInfo& device, const PinKey& pin) {
  auto key = pin_key_of(device);
  if (!key) return false;
  return (!key->layout_id.empty() && key->pid == pin.pid && key->layout_id == pin.layout_id) ||
         (key->bond && pin.bond && *key->bond == *pin.bond);
}

// Folds next into old field by field. The pid and layout move only together, and only when next
// has a layout. The bond is replaced only when next has one. Merging a Bluetooth key therefore
// keeps the cable fields, and merging a cable key keeps the bond.
PinKey merge_pin_key(PinKey old, const PinKey& next) {
  if (!next.layout_id.empty()) {
    old.pid = next.pid;
    old.layout_id = next.layout_id;
  }
  if (next.bond) old.bond = next.bond;
  return old;
}

// False when no DeviceHold is provided. While this is true, arrivals are parked in deferred
// instead of connected.
bool devices_held(const framework::App& app) {
  return std::ranges::any_of(app.provided<DeviceHold>(), [](DeviceHold* hold) { return hold->holds_devices(); });
}

// Picks the arriving device to connect to and claims the attempt for it; the caller spawns the
// connect. Only a device that matches the pinned key qualifies. Among those, the first in
// connectable() order whose id is in ids wins.
std::optional<DeviceId> on_devices_arrived(const framework::App& app, const std::vector<DeviceId>& ids) {
  auto& connection = app.state<ConnectionState>();
  if (devices_held(app)) {
    {
      auto state = connection.inner.lock();
      state->deferred.insert(ids.begin(), ids.end());
    }
    // The hold may have ended meanwhile, with nobody left to flush.
    if (!devices_held(app)) flush_deferred_arrivals(app);
    return std::nullopt;
  }
  {
    auto state = connection.inner.lock();
    // A running session or an attempt already under way takes precedence over any arrival.
    if (state->session || state->attempt_active) return std::nullopt;
  }
  // The choice is made before the claim: an arrival that connects nothing must not hold the claim,
  // or a pinned keyboard handed over at the same moment (a flush on another thread) would be dropped.
  auto* settings = app.try_state<SettingsStore>();
  auto pinned = settings ? settings->pinned() : std::nullopt;
  // With nothing pinned, no device connects on its own.
  if (!pinned || ids.empty()) return std::nullopt;
  std::optional<DeviceInfo> chosen;
  for (auto& d : app.state<DeviceMap>().connectable()) {
    if (std::find(ids.begin(), ids.end(), d.id) == ids.end() || !matches_pin(d, *pinned)) continue;
    chosen = std::move(d);
    break;
  }
  if (!chosen) return std::nullopt;
  auto state = connection.inner.lock();
  // A device in failed stays out until it disconnects or falls back to paired. The lock is taken
  // again for the claim because another thread may have claimed since the earlier check.
  if (state->failed.contains(chosen->id) || !state->claim_attempt()) return std::nullopt;
  return chosen->id;
}

// Takes the parked ids and clears them under one lock, so two flushes can't both pass on the same
// ids. The arrival path then runs outside the lock. If a hold has started again,
// on_devices_arrived parks the ids once more.
void flush_deferred_arrivals(const framework::App& app) {
  std::vector<DeviceId> ids;
  {
    auto state = app.state<ConnectionState>().inner.lock();
    ids.assign(state->deferred.begin(), state->deferred.end());
    state->deferred.clear();
  }
  if (!ids.empty()) connect_answer(app, on_devices_arrived(app, ids));
}

// Reconciles first, so the pinned key can already cover both transports. Then every connectable
// device is offered as a fresh arrival.
void connect_on_startup(const framework::App& app) {
  reconcile_pinned(app);
  std::vector<DeviceId> ids;
  for (const auto& d : app.state<DeviceMap>().connectable()) ids.push_back(d.id);
  connect_answer(app, on_devices_arrived(app, ids));
}

// Reacts to one device event; previous is the record the event replaced, empty on a first
// sighting.
void apply_connection_policy(const framework::App& app, const DeviceEvent& event,
                             const std::optional<DeviceInfo>& previous) {
  reconcile_pinned(app);
  auto& connection = app.state<ConnectionState>();
  // A lost device loses its failure mark, any parked arrival and any pending twin. Only losing the
  // current device touches the connection.
  if (auto* gone = std::get_if<cvn::transport::device_event::Disconnected>(&event)) {
    {
      auto state = connection.inner.lock();
      state->failed.erase(gone->id);
      state->deferred.erase(gone->id);
      if (state->pending_twin == gone->id) state->pending_twin.reset();
      if (!state->current.device || state->current.device->id != gone->id) return;
      if (state->moved_from == gone->id) return;  // already moved to its twin
    }
    // A cable with a Bluetooth twin hands the connection over. Only when that doesn't happen does
    // the connection close as lost.
    if (move_connection_off_usb(app, gone->id, std::nullopt)) return;
    close_connection(app, CloseReason{RK::DeviceLost, std::nullopt});
    return;
  }
  const DeviceInfo& d = std::get<cvn::transport::device_event::Connected>(event).device;
  if (d.transport == Transport::Usb) {
    // While devices are held, a cable never takes over. It falls through to on_devices_arrived,
    // which parks it.
    if (d.kind.is_keyboard() && !devices_held(app)) {
      // The cable of a keyboard connected over Bluetooth: the connection moves to it.
      auto active = connection.inner.lock()->active_device();
      if (active && active->transport == Transport::Ble) {
        auto twin = app.state<DeviceMap>().twin_of(*active);
        if (twin && twin->id == d.id) {
          // begin_attempt makes any running attempt stale. The moving attempt keeps the Bluetooth
          // session until the cable's session opens.
          uint64_t attempt = connection.inner.lock()->begin_attempt();
          spawn_moving_attempt(app, attempt, d.id);
          return;
        }
      }
    }
    connect_answer(app, on_devices_arrived(app, {d.id}));
    return;
  }
  // A Bluetooth device back at paired is out of range. Its marks are cleared so it can be chosen
  // again, and a session on it closes as lost.
  if (d.presence == Presence::Paired) {
    bool connected_here = false;
    {
      auto state = connection.inner.lock();
      state->failed.erase(d.id);
      state->deferred.erase(d.id);
      connected_here = state->session && state->current.device && state->current.device->id == d.id;
    }
    if (connected_here) close_connection(app, CloseReason{RK::DeviceLost, std::nullopt});
    return;
  }
  if (!devices_held(app)) {
    bool claimed = false;
    {
      auto state = connection.inner.lock();
      // An id waiting in pending_twin connects as soon as it is in range, without the pin check,
      // provided the attempt can be claimed.
      if (state->pending_twin == d.id) {
        state->pending_twin.reset();
        claimed = state->claim_attempt();
      }
    }
    if (claimed) {
      spawn_connect(app, d.id);
      return;
    }
  }
  // Only a first sighting, or a return from paired, counts as an arrival. Updates to a device
  // already in range, such as its battery, connect nothing.
  if (!previous || previous->presence == Presence::Paired) connect_answer(app, on_devices_arrived(app, {d.id}));
}

// Widens the pin to cover both halves of a Wireless Pellion. This happens only when exactly one is
// seen on each transport, the cable half is a keyboard, and either half matches the pin. Example:
// pin {5, "abc", no bond} plus a Bluetooth bond B gives {5, "abc", B}. The keyboard then matches
// on whichever transport it arrives. The settings change and "pinned" is sent only when the merged
// key differs.
void reconcile_pinned(const framework::App& app) {
  auto* settings = app.try_state<SettingsStore>();
  if (!settings) return;
  auto pinned = settings->pinned();
  if (!pinned) return;
  std::vector<DeviceInfo> usb, ble;
  for (auto& d : app.state<DeviceMap>().snapshot()) {
    if (d.transport == Transport::Ble && d.model == dorn::core::KeyboardModel::WirelessPellion) ble.push_back(d);
    if (d.transport == Transport::Usb && (d.model == dorn::core::KeyboardModel::WirelessPellion ||
                                          d.kind.bootloader == static_cast<uint8_t>(dorn::core::BootloaderKind::EmberlokV2)))
      usb.push_back(d);
  }
  // A cable in EmberlokV2 bootloader counts toward usb but fails is_keyboard, so it blocks the
  // merge. Two records on either side make the pairing ambiguous.
  if (usb.size() != 1 || ble.size() != 1 || !usb[0].kind.is_keyboard()) return;
  if (!matches_pin(usb[0], *pinned) && !matches_pin(ble[0], *pinned)) return;
  auto usb_key = pin_key_of(usb[0]);
  auto ble_key = pin_key_of(ble[0]);
  // Both keys are needed. A Bluetooth half without a bond, or a cable without a usable serial,
  // stops the merge.
  if (!usb_key || !ble_key) return;
  PinKey merged = merge_pin_key(merge_pin_key(*pinned, *usb_key), *ble_key);
  if (merged.pid == pinned->pid && merged.layout_id == pinned->layout_id && merged.bond == pinned->bond) return;
  settings->set_pinned(merged);
  send_event(app, "pinned", base::json::to_json(merged));
}

}  // namespace corvane
