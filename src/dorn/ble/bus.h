#pragma once
// The system-bus connection that a backend, its "dorn-ble-dbus" thread and its links share.
//
// Threads: the connection's event loop runs on a thread of its own, "dorn-ble-bus", that lives as
// long as the connection (the last holder lets go: the backend, a link, a subscription's reader).
// Match callbacks run there and only queue what they received; the readers ("dorn-ble-dbus",
// "dorn-ble-notify") take it from their subscription's queue. Method calls block their caller's
// thread. Each reader belongs to one holder (the backend, a link): releasing the holder ends the
// reader's subscription and waits for its thread, and the last holder's release closes the
// connection and ends "dorn-ble-bus". So a link keeps receiving after its backend is released, and
// nothing of a backend or a link outlives it.
//
// Trust: a signal counts only when its sender is the unique name that owns "org.bluez" right now
// (GetNameOwner at open, then NameOwnerChanged from the bus itself). Any local process may send a
// unicast signal to our connection; those are dropped here.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/worker.h"
#include "dorn/ble/value.h"

namespace sdbus {
class IConnection;
}

namespace dorn::ble {

// A file descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// What a subscription delivers: a signal's body as PropertiesChanged, or none when the body had
// another signature; wake-up subscriptions deliver an empty item per signal.
using SignalItem = std::optional<PropertiesChanged>;

class Bus;

// Signals matching one rule, in arrival order; ends when the connection does.
class Subscription {
 public:
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  ~Subscription();
  base::Receiver<SignalItem>& items() { return items_; }

  struct Route;

 private:
  friend class Bus;
  friend class SubscriptionReader;
  Subscription() = default;
  // Ends the items from any thread: those queued are still taken, then the receiver sees the end.
  [[nodiscard]] std::function<void()> ender() const;
  std::shared_ptr<Bus> bus_;
  std::shared_ptr<void> slot_;
  std::shared_ptr<Route> route_;
  base::Receiver<SignalItem> items_;
};

// A thread of its own that reads one subscription. Releasing the reader ends the subscription, so
// the body's wait for its next item ends at once, and joins the thread (bounded: a body stuck
// elsewhere is let go).
class SubscriptionReader {
 public:
  using Body = std::move_only_function<void(Subscription)>;

  [[nodiscard]] static std::expected<SubscriptionReader, std::string> start(std::string name, Subscription subscription,
                                                                           Body body);
  SubscriptionReader() = default;
  SubscriptionReader(SubscriptionReader&&) noexcept = default;
  SubscriptionReader& operator=(SubscriptionReader&&) = delete;
  ~SubscriptionReader();

 private:
  base::Worker worker_;
};

class Bus : public std::enable_shared_from_this<Bus> {
 public:
  // Connects to the bus at `address` and starts its event loop; the error's text otherwise.
  [[nodiscard]] static std::expected<std::shared_ptr<Bus>, std::string> open(const std::string& address);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  std::string unique_name() const;
  // The unique name owning "org.bluez", or empty.
  std::string bluez_owner() const;

  // Every signal from org.bluez, one empty item each; also one item when org.bluez changes owner.
  [[nodiscard]] std::expected<Subscription, std::string> subscribe_bluez();
  // PropertiesChanged of the object at `path`.
  [[nodiscard]] std::expected<Subscription, std::string> subscribe_properties(const std::string& path);

  // Calls on "org.bluez"; errors are the D-Bus error's text.
  [[nodiscard]] std::expected<ObjectTree, std::string> managed_objects();
  [[nodiscard]] std::expected<void, std::string> call(const std::string& path, const std::string& interface,
                                                      const std::string& method);
  [[nodiscard]] std::expected<Value, std::string> get_property(const std::string& path, const std::string& interface,
                                                               const std::string& name);
  [[nodiscard]] std::expected<std::vector<uint8_t>, std::string> read_value(const std::string& path,
                                                                            const std::string& interface);
  [[nodiscard]] std::expected<void, std::string> write_value(const std::string& path, std::span<const uint8_t> bytes,
                                                             const std::string& type);
  struct Acquired {
    Fd socket;
    uint16_t mtu;
  };
  // AcquireWrite or AcquireNotify with empty options.
  [[nodiscard]] std::expected<Acquired, std::string> acquire(const std::string& path, const std::string& method);

  struct Impl;

 private:
  explicit Bus(std::unique_ptr<Impl> impl);
  [[nodiscard]] std::expected<Subscription, std::string> subscribe(const std::string& rule,
                                                                   std::optional<std::string> path, bool wake);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dorn::ble
