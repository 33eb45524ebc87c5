/*
 * Implements BluezBackend: opening the bus and its signal thread, waiting on BlueZ signals,
 * duty-cycled discovery during scans, battery reading for connected boards, and connecting to one
 * GATT characteristic. Several members carry state across calls. discovering_since_ and
 * stopped_since_ drive the discovery cycle shared by scan and stop_discovery. positions_ caches
 * which battery each Battery Level characteristic reports. notifying_ holds the characteristics on
 * which this backend's last StartNotify or read succeeded, so later scans can take their value
 * from BlueZ. scan prunes notifying_ to the boards still connected.
 */
#include "dorn/ble/bluez.h"

#include <cstdlib>
#include <limits>

#include "base/format.h"
#include "base/guard.h"
#include "base/log.h"
#include "base/utf8.h"
#include "dorn/ble/gatt.h"
#include "dorn/ble/tree.h"
#include "dorn/ble/uuids.h"

namespace dorn::ble {
namespace {

constexpr std::string_view kOpenLog = "dorn_ble::backend";
constexpr std::string_view kLog = "dorn_ble::backend::bluez";
constexpr std::string_view kGattLog = "dorn_ble::backend::bluez_gatt";
// kSettle is the pause after a wake-up that lets a burst of signals gather. connect_with polls
// ServicesResolved every kResolvePoll for at most kResolveWait, which is about 100 polls.
constexpr auto kSettle = std::chrono::milliseconds(250);
constexpr auto kResolveWait = std::chrono::seconds(20);
constexpr auto kResolvePoll = std::chrono::milliseconds(200);

// Whole seconds since `since`, none when the clock reads earlier.
std::optional<int64_t> whole_seconds_since(base::SteadyTime since, base::SteadyTime now) {
  // Guards against a clock that reads earlier, so no negative count is returned.
  if (now < since) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

std::string bytes_debug(const std::optional<std::vector<uint8_t>>& v) {
  if (!v) return "None";
  std::string out = "Some([";
  // Formats bytes as, for example, "Some([12, 0])", or as "None" when there is no value.
  for (size_t i = 0; i < v->size(); ++i) out += (i ? ", " : "") + std::to_string((*v)[i]);
  return out + "])";
}

// True only for a readable boolean that is set. A failed read or a value of another type counts as
// false.
bool is_true(const std::expected<Value, std::string>& v) { return v && v->type == 'b' && v->number != 0; }

}  // namespace

std::string system_bus_address() {
  const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // A variable that is set but not valid UTF-8 is ignored, and the standard socket is used
  // instead.
  if (env && base::utf8_valid(env)) return env;
  return "unix:path=/var/run/dbus/system_bus_socket";
}

BluezBackend::BluezBackend(base::Receiver<Wake> wake, std::shared_ptr<Bus> bus, SubscriptionReader signals,
                           base::Clock& clock)
    : wake_(std::move(wake)), bus_(std::move(bus)), signals_(std::move(signals)), clock_(clock) {}

// "dorn-ble-dbus" ends first (its subscription holds the connection too), then the connection goes
// with the backend's hold unless a link still holds it.
BluezBackend::~BluezBackend() { signals_.reset(); }

std::unique_ptr<BluezBackend> BluezBackend::open(base::Clock& clock) {
  // Logs the cause and yields null, so every failure in open returns no backend.
  auto fail = [](std::string text) {
    base::warn(kOpenLog, "no BlueZ: {}", BleError::platform(std::move(text)).text());
    return nullptr;
  };
  auto bus = Bus::open(system_bus_address());
  if (!bus) return fail(bus.error());
  auto sub = (*bus)->subscribe_bluez();
  if (!sub) return fail(sub.error());
  auto [tx, rx] = base::channel<Wake>();
  // The thread sends one Wake per signal item. It ends when the items end (the route closes or the
  // connection ends) or when the backend's receiver is gone and the send fails.
  auto thread = SubscriptionReader::start("dorn-ble-dbus", std::move(*sub),
                                          [tx = std::move(tx)](Subscription sub) mutable {
                                            base::guarded(kLog, "thread dorn-ble-dbus", [&] {
                                              // Ends with the connection or the backend.
                                              while (sub.items().recv())
                                                if (!tx.send(Wake{})) return;
                                            });
                                          });
  if (!thread) return fail(thread.error());
  return std::unique_ptr<BluezBackend>(new BluezBackend(std::move(rx), std::move(*bus), std::move(*thread), clock));
}

void BluezBackend::watch(std::chrono::nanoseconds timeout) {
  const auto now = clock_.now();
  // Clamps the deadline so that now + timeout cannot overflow. A timeout larger than the room left
  // waits until SteadyTime::max.
  const auto room = base::SteadyTime::max() - now;
  const auto deadline = timeout > room ? base::SteadyTime::max() : now + timeout;
  auto got = wake_.recv_until(deadline, clock_);
  if (!got && got.error() == base::RecvError::Timeout) {
    base::trace(kLog, "nothing from bluez in {}", base::debug(timeout));
    return;
  }
  if (got) {
    base::trace(kLog, "woken by bluez");
  } else {
    // Once the thread has ended, recv_until no longer blocks. Sleeping the full timeout keeps
    // callers from spinning.
    clock_.sleep_for(timeout);  // "dorn-ble-dbus" has ended: a plain wait
  }
  // A burst of signals (a board connecting and resolving) ends in one return.
  clock_.sleep_for(kSettle);
  // Drains the wakes that arrived during the settle, so the next watch does not return at once for
  // the same burst.
  while (wake_.try_recv()) {
  }
}

void BluezBackend::call_on_adapters(const ObjectTree& tree, const std::string& method) {
  for (const auto& [path, interfaces] : tree) {
    // Only objects with the adapter interface are called. A failure on one adapter is logged and
    // the others are still called.
    if (!interfaces.contains(std::string(kAdapterInterface))) continue;
    auto r = bus_->call(path, std::string(kAdapterInterface), method);
    if (!r) base::debug(kLog, "{} on {} failed: {}", method, path, r.error());
  }
}

void BluezBackend::advance_duty_cycle(const ObjectTree& tree) {
  const auto now = clock_.now();
  if (discovering_since_) {
    auto secs = whole_seconds_since(*discovering_since_, now);
    if (secs && *secs > 3) {
      call_on_adapters(tree, "StopDiscovery");
      discovering_since_.reset();
      stopped_since_ = now;
    }
    // A scan either stops discovery or starts it, never both, and a clock that reads earlier
    // leaves the phase as it is.
    return;
  }
  if (stopped_since_) {
    auto secs = whole_seconds_since(*stopped_since_, now);
    if (!secs || *secs <= 29) return;
  }
  call_on_adapters(tree, "StartDiscovery");
  discovering_since_ = now;
}

std::expected<std::vector<ScannedBoard>, BleError> BluezBackend::scan() {
  auto tree = bus_->managed_objects();
  if (!tree) return std::unexpected(BleError::platform(tree.error()));
  advance_duty_cycle(*tree);
  auto boards = device_records(*tree);
  // Keeps an entry only while some connected board's path is a prefix of it. After a disconnect,
  // the next read goes to the board and StartNotify is called again.
  std::erase_if(notifying_, [&](const std::string& path) {
    for (const auto& b : boards)
      if (b.connected && path.starts_with(b.path)) return false;
    return true;
  });
  for (auto& board : boards)
    if (board.connected && carries_norvik_service(board)) read_batteries(*tree, board);
  return boards;
}

void BluezBackend::read_batteries(const ObjectTree& tree, ScannedBoard& board) {
  const std::string chr_iface(kCharacteristicInterface);
  for (const auto& service : all_under(tree, board.path, kServiceInterface, kBatteryService)) {
    auto level = first_under(tree, service, kCharacteristicInterface, kBatteryLevel);
    if (!level) continue;
    std::optional<BatteryPosition> position;
    // A cached position skips the descriptor read. A failed descriptor read is not cached and is
    // tried again on the next scan.
    if (auto known = positions_.find(*level); known != positions_.end()) {
      position = known->second;
    } else {
      auto descriptor = first_under(tree, *level, kDescriptorInterface, kPresentationFormat);
      if (!descriptor) continue;
      auto format = bus_->read_value(*descriptor, std::string(kDescriptorInterface));
      if (!format) {
        base::debug(kLog, "ReadValue on {} failed: {}", *descriptor, format.error());
        continue;
      }
      position = position_from_format(*format);
      if (!position) continue;
      positions_[*level] = *position;
    }
    // The enum value is the index: Keyboard 0, Left 1, Right 2, matching the order of Batteries.
    auto& slot = board.battery[static_cast<size_t>(*position)];
    // A battery whose position is known shows as Unknown unless a valid level is read below.
    slot = BatterySlot::unknown();

    const auto& props = tree.at(*level).at(chr_iface);
    const bool notifying = bool_property(props, "Notifying").value_or(false);
    const bool ours = notifying_.contains(*level);
    std::optional<std::vector<uint8_t>> value;
    std::string_view source = "the board";
    bool failed = false;
    // BlueZ's cached value is trusted only when notifications are on and this backend saw its own
    // StartNotify or read succeed. Otherwise the level is read from the board.
    if (notifying && ours) {
      Properties copy = props;
      value = value_bytes(copy);
      source = "bluez";
    } else {
      // StartNotify is skipped when notifications are already on. Its failure is logged, and the
      // read is still tried.
      if (!notifying) {
        auto started = bus_->call(*level, chr_iface, "StartNotify");
        if (!started) {
          base::debug(kLog, "StartNotify on {} failed: {}", *level, started.error());
          failed = true;
        }
      }
      auto read = bus_->read_value(*level, chr_iface);
      if (read) {
        value = std::move(*read);
      } else {
        base::debug(kLog, "ReadValue on {} failed: {}", *level, read.error());
        failed = true;
      }
    }
    // An empty value or a first byte above 100 leaves the slot Unknown.
    if (value && !value->empty() && (*value)[0] <= 100) slot = BatterySlot::of((*value)[0]);
    base::trace(kLog, "{} level {} from {}", debug_name(*position), bytes_debug(value), source);
    // Any failure drops the characteristic, so the next scan reads from the board again; success
    // lets later scans use the property.
    if (failed)
      notifying_.erase(*level);
    else
      notifying_.insert(*level);
  }
}

void BluezBackend::stop_discovery() {
  // Does nothing outside the discovering phase. Setting stopped_since_ makes the next scan wait
  // the full off period before starting again.
  if (!discovering_since_) return;
  auto tree = bus_->managed_objects();
  if (!tree) {
    base::debug(kLog, "cannot read the object tree to stop discovery: {}", tree.error());
    return;
  }
  call_on_adapters(*tree, "StopDiscovery");
  discovering_since_.reset();
  stopped_since_ = clock_.now();
}

// Checks that the device is known and paired, connects it if needed, and polls until BlueZ
// resolves its services. It then reads the tree again to find the characteristic and opens a link
// on it.
std::expected<std::unique_ptr<GattLink>, BleError> BluezBackend::connect_with(const std::string& path, Uuid service,
                                                                              Uuid characteristic, LinkFlags flags) {
  const std::string device_iface(kDeviceInterface);
  auto tree = bus_->managed_objects();
  if (!tree) return std::unexpected(BleError::platform(tree.error()));
  auto object = tree->find(path);
  if (object == tree->end() || !object->second.contains(device_iface))
    return std::unexpected(BleError::NotFound{path + " is not a device BlueZ knows"});
  const auto& props = object->second.at(device_iface);
  // An absent Paired property fails this check too.
  if (bool_property(props, "Paired") != true) {
    auto name = text_property(props, "Alias");
    if (!name) name = text_property(props, "Name");
    // The error names the device by Alias, then Name, then its path.
    return std::unexpected(BleError::NotBonded{name.value_or(path)});
  }
  if (!is_object_path(path)) return std::unexpected(BleError::platform("not a D-Bus object path: " + path));

  // A failed property read counts as not connected, so Connect is tried.
  if (!is_true(bus_->get_property(path, device_iface, "Connected"))) {
    base::info(kGattLog, "connecting to {}", path);
    auto connected = bus_->call(path, device_iface, "Connect");
    if (!connected) return std::unexpected(BleError::platform(fmt::format("cannot connect to {}: {}", path, connected.error())));
  }

  const auto deadline = clock_.now() + kResolveWait;
  while (!is_true(bus_->get_property(path, device_iface, "ServicesResolved"))) {
    if (clock_.now() >= deadline)
      return std::unexpected(BleError::platform(path + " connected but BlueZ never resolved its services"));
    clock_.sleep_for(kResolvePoll);
  }

  // The GATT objects appear only once the services are resolved.
  tree = bus_->managed_objects();
  if (!tree) return std::unexpected(BleError::platform(tree.error()));
  auto chr = find_characteristic_path(*tree, path, service, characteristic);
  if (!chr) return std::unexpected(BleError::Missing{path, characteristic});
  base::debug(kGattLog, "characteristic {} at {}", uuid_hex(characteristic), *chr);

  // The acquired socket is tried only when acquiring is asked for and writes need no response. If
  // it fails, a D-Bus link with the same flags is opened instead.
  if (flags.acquire && !flags.with_response) {
    auto link = open_acquired_link(bus_, *chr, flags.notify, clock_);
    if (link) return link;
    base::info(kGattLog, "no socket path on this characteristic ({}); falling back to D-Bus", link.error().text());
  }
  return open_dbus_link(bus_, *chr, flags, clock_);
}

}  // namespace dorn::ble
