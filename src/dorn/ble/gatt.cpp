/*
 * Opens a BlueZ GATT characteristic as a GattLink in one of two ways and implements reads, bounded
 * writes and timed notification receives for each. The acquired form takes sockets from
 * AcquireWrite and optionally AcquireNotify, makes them blocking and sizes writes from the smaller
 * reported ATT MTU. The D-Bus form subscribes to property changes before StartNotify, and its
 * thread feeds each changed "Value" into a queue that recv drains with a deadline. Both forms read
 * through ReadValue, refuse writes longer than the payload size, and report a timeout as an empty
 * optional rather than an error.
 */
#include "dorn/ble/gatt.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <fmt/format.h>

#include "base/guard.h"
#include "base/log.h"
#include "dorn/ble/tree.h"

namespace dorn::ble {
namespace {

constexpr std::string_view kLog = "dorn_ble::backend::bluez_gatt";
constexpr std::string_view kBluezLog = "dorn_ble::backend::bluez";
const std::string kCharacteristic = "org.bluez.GattCharacteristic1";
// Bytes per write when the MTU property is unusable; it matches what an ATT MTU of 247 leaves
// after the 3-byte header.
constexpr size_t kAssumedPayload = 244;

std::string errno_text(int e) { return std::strerror(e); }

BleError too_long(size_t len, size_t payload) {
  return BleError::platform(fmt::format("a {}-byte write will not fit the {}-byte ATT payload", len, payload));
}

// The value of a read, or "cannot read {}" (the bus error reaches only the debug log).
std::expected<std::vector<uint8_t>, BleError> read_link(Bus& bus, const std::string& path) {
  auto v = bus.read_value(path, kCharacteristic);
  if (v) return std::move(*v);
  base::debug(kBluezLog, "ReadValue on {} failed: {}", path, v.error());
  return std::unexpected(BleError::platform("cannot read " + path));
}

// Clears only O_NONBLOCK and keeps the other flags; on false, errno still holds the failing
// fcntl's cause for the caller's message.
bool set_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

class AcquiredLink final : public GattLink {
 public:
  AcquiredLink(std::string path, std::shared_ptr<Bus> bus, size_t payload, Fd write_socket, Fd notify_socket,
               base::Clock& clock)
      : path_(std::move(path)),
        bus_(std::move(bus)),
        payload_(payload),
        write_socket_(std::move(write_socket)),
        notify_socket_(std::move(notify_socket)),
        clock_(clock) {}

  size_t mtu() const override { return payload_; }
  std::expected<std::vector<uint8_t>, BleError> read() override { return read_link(*bus_, path_); }

  std::expected<void, BleError> write(std::span<const uint8_t> bytes) override {
    if (bytes.size() > payload_) return std::unexpected(too_long(bytes.size(), payload_));
    // MSG_NOSIGNAL makes a closed socket fail with EPIPE instead of raising SIGPIPE; a short send
    // is reported and not retried.
    ssize_t n = ::send(write_socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) return std::unexpected(BleError::platform("write failed: " + errno_text(errno)));
    if (static_cast<size_t>(n) < bytes.size())
      return std::unexpected(BleError::platform(fmt::format("BlueZ took {} of {} bytes", n, bytes.size())));
    return {};
  }

  std::expected<std::optional<std::vector<uint8_t>>, BleError> recv(std::chrono::nanoseconds limit) override {
    // A link opened without notifications has no notify socket, so recv only waits out the limit
    // and then reports nothing, as a timeout would.
    if (notify_socket_.get() < 0) {
      clock_.sleep_for(limit);
      return std::nullopt;
    }
    // SO_RCVTIMEO is set only when the limit differs from the one last applied, so repeated polls
    // with the same limit make no system call.
    if (limit != read_timeout_) {
      if (limit <= std::chrono::nanoseconds::zero())
        return std::unexpected(BleError::platform("cannot set a read timeout: cannot set a 0 duration timeout"));
      // A limit of 1.5 s gives tv {1, 500000}, and 300 ns rounds down to 0 µs and is raised to 1,
      // since a zero timeval would disable the timeout.
      auto us = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
      timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
      if (::setsockopt(notify_socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        return std::unexpected(BleError::platform("cannot set a read timeout: " + errno_text(errno)));
      read_timeout_ = limit;
    }
    // Sized to at least 512 bytes so that a notification longer than the write payload is not cut
    // short.
    std::vector<uint8_t> buf(std::max<size_t>(payload_, 512), 0);
    ssize_t n;
    do {
      n = ::recv(notify_socket_.get(), buf.data(), buf.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return std::unexpected(BleError::platform("the board closed the link"));
    if (n < 0) {
      // When the receive timeout expires, recv fails with EAGAIN or EWOULDBLOCK, and that becomes
      // an empty result rather than an error.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT) return std::nullopt;
      return std::unexpected(BleError::platform("notification read failed: " + errno_text(errno)));
    }
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  std::string path_;
  // Stays empty until the first recv, so the first call always applies its timeout.
  std::optional<std::chrono::nanoseconds> read_timeout_;
  std::shared_ptr<Bus> bus_;
  size_t payload_;
  Fd write_socket_;
  Fd notify_socket_;
  base::Clock& clock_;
};

// What a link opened with notifications receives: the queue "dorn-ble-notify" fills, and the thread.
struct Notifications {
  base::Receiver<std::vector<uint8_t>> queue;
  SubscriptionReader receiver;
};

class DbusLink final : public GattLink {
 public:
  DbusLink(std::optional<Notifications> notifications, std::string path, std::shared_ptr<Bus> bus,
           std::string write_type, size_t payload, base::Clock& clock)
      : notifications_(std::move(notifications)),
        path_(std::move(path)),
        bus_(std::move(bus)),
        write_type_(std::move(write_type)),
        payload_(payload),
        clock_(clock) {}

  // BlueZ stops notifying, then "dorn-ble-notify" ends with its subscription (before the link lets
  // go of the connection).
  ~DbusLink() override {
    // Only a link opened with notify has started notifications, so there is nothing to stop
    // otherwise.
    if (!notifications_) return;
    auto stopped = bus_->call(path_, kCharacteristic, "StopNotify");
    if (!stopped) base::debug(kLog, "StopNotify on {} failed: {}", path_, stopped.error());
    notifications_.reset();
  }

  size_t mtu() const override { return payload_; }
  std::expected<std::vector<uint8_t>, BleError> read() override { return read_link(*bus_, path_); }

  std::expected<void, BleError> write(std::span<const uint8_t> bytes) override {
    if (bytes.size() > payload_) return std::unexpected(too_long(bytes.size(), payload_));
    auto r = bus_->write_value(path_, bytes, write_type_);
    if (!r) return std::unexpected(BleError::platform("WriteValue failed: " + r.error()));
    return {};
  }

  std::expected<std::optional<std::vector<uint8_t>>, BleError> recv(std::chrono::nanoseconds limit) override {
    if (!notifications_) {
      clock_.sleep_for(limit);
      return std::nullopt;
    }
    const auto now = clock_.now();
    const auto room = base::SteadyTime::max() - now;
    // Clamps to SteadyTime::max() when now + limit would overflow, so a huge limit means waiting
    // without a deadline.
    const auto deadline = limit > room ? base::SteadyTime::max() : now + limit;
    auto got = notifications_->queue.recv_until(deadline, clock_);
    if (got) return std::move(*got);
    if (got.error() == base::RecvError::Timeout) return std::nullopt;
    // Any result that is neither a value nor a timeout means the sending side is gone, which is to
    // say the thread has ended.
    return std::unexpected(BleError::platform("the notification watcher stopped"));
  }

 private:
  std::optional<Notifications> notifications_;
  std::string path_;
  std::shared_ptr<Bus> bus_;
  std::string write_type_;
  size_t payload_;
  base::Clock& clock_;
};

}  // namespace

void run_notify_receiver(Subscription subscription, base::Sender<std::vector<uint8_t>> queue) {
  for (;;) {
    auto item = subscription.items().recv();
    if (!item) return;                // the connection ended
    if (!*item) continue;             // another signature
    auto bytes = value_bytes((*item)->changed);
    if (!bytes) continue;             // no "Value", or not bytes
    if (!queue.send(std::move(*bytes))) return;  // the link is gone
  }
}

std::expected<std::unique_ptr<GattLink>, BleError> open_acquired_link(std::shared_ptr<Bus> bus,
                                                                      const std::string& path, bool notify,
                                                                      base::Clock& clock) {
  Fd notify_socket;
  // When notify is false this value is used only in the debug line; the MTU then comes from the
  // write socket alone.
  uint16_t notify_mtu = 65535;
  if (notify) {
    auto n = bus->acquire(path, "AcquireNotify");
    if (!n) return std::unexpected(BleError::platform(n.error()));
    notify_socket = std::move(n->socket);
    notify_mtu = n->mtu;
  }
  auto w = bus->acquire(path, "AcquireWrite");
  if (!w) return std::unexpected(BleError::platform(w.error()));
  // Both sockets are made blocking so that recv waits for SO_RCVTIMEO and send does not fail with
  // EAGAIN.
  if (notify && !set_blocking(notify_socket.get()))
    return std::unexpected(BleError::platform("cannot block on a BlueZ socket: " + errno_text(errno)));
  if (!set_blocking(w->socket.get()))
    return std::unexpected(BleError::platform("cannot block on a BlueZ socket: " + errno_text(errno)));
  // The smaller MTU is used so that every write and every notification fits; for example, 247 and
  // 185 give 185, which is a payload of 182.
  const uint16_t mtu = notify ? std::min(w->mtu, notify_mtu) : w->mtu;
  // The 3-byte ATT header leaves no room at an MTU of 3 or less, and an MTU of 0 would wrap the
  // subtraction below.
  if (mtu <= 3)
    return std::unexpected(
        BleError::platform(fmt::format("BlueZ reported an ATT MTU of {}, which cannot carry anything", mtu)));
  const size_t payload = mtu - 3u;
  base::debug(kLog, "acquired sockets on {}, {} bytes per write (att mtu: write {}, notify {})", path, payload, w->mtu,
              notify_mtu);
  return std::make_unique<AcquiredLink>(path, std::move(bus), payload, std::move(w->socket), std::move(notify_socket),
                                        clock);
}

std::expected<std::unique_ptr<GattLink>, BleError> open_dbus_link(std::shared_ptr<Bus> bus, const std::string& path,
                                                                  LinkFlags flags, base::Clock& clock) {
  // A failure after the thread started ends it with `notifications`.
  std::optional<Notifications> notifications;
  if (flags.notify) {
    auto [tx, rx] = base::channel<std::vector<uint8_t>>();
    // Subscribed before StartNotify, so nothing BlueZ sends after it is missed.
    auto sub = bus->subscribe_properties(path);
    if (!sub) return std::unexpected(BleError::platform(sub.error()));
    auto thread = SubscriptionReader::start("dorn-ble-notify", std::move(*sub),
                                            [tx = std::move(tx)](Subscription sub) mutable {
                                              base::guarded(kLog, "thread dorn-ble-notify", [&] {
                                                run_notify_receiver(std::move(sub), std::move(tx));
                                              });
                                            });
    if (!thread) return std::unexpected(BleError::platform(thread.error()));
    notifications.emplace(Notifications{std::move(rx), std::move(*thread)});
    auto started = bus->call(path, kCharacteristic, "StartNotify");
    if (!started)
      return std::unexpected(BleError::platform(fmt::format("StartNotify on {} failed: {}", path, started.error())));
  }
  size_t payload = kAssumedPayload;
  auto mtu = bus->get_property(path, kCharacteristic, "MTU");
  // 'q' is the D-Bus signature of an unsigned 16-bit integer; any other type, or an MTU of 3 or
  // less, falls back to 244.
  if (mtu && mtu->type == 'q' && mtu->number > 3) {
    payload = static_cast<size_t>(mtu->number) - 3;
  } else {
    base::warn(kLog, "BlueZ will not say what the MTU is; assuming {}", kAssumedPayload);
  }
  base::debug(kLog, "{} over D-Bus, {} bytes per write", path, payload);
  return std::make_unique<DbusLink>(std::move(notifications), path, std::move(bus),
                                    flags.with_response ? "request" : "command", payload, clock);
}

}  // namespace dorn::ble
