/*
 * Wraps an sdbus-c++ connection for talking to BlueZ. Bus owns the connection and the
 * "dorn-ble-bus" thread that runs its event loop, and tracks which unique name currently owns
 * org.bluez. Only signals from that owner reach subscribers. Each Subscription owns a Route that
 * feeds a channel; match handlers and Impl's route list hold it only weakly, and all routes close
 * when the event loop ends. SubscriptionReader runs a body on a worker and closes the route when
 * the worker is asked to stop. Method calls go through Impl::invoke, which turns exceptions into
 * error text, and replies are decoded into Value trees.
 */
#include "dorn/ble/bus.h"

#include <unistd.h>

#include <map>

#include <sdbus-c++/sdbus-c++.h>

#include "base/guard.h"
#include "base/log.h"
#include "base/worker.h"
#include "dorn/ble/tree.h"

namespace dorn::ble {
namespace {

constexpr std::string_view kLog = "dorn_ble::backend::bluez";
constexpr const char* kBluez = "org.bluez";
constexpr const char* kBusName = "org.freedesktop.DBus";
// Bounds how deeply nested variants are decoded; deeper ones keep only their type letter.
constexpr int kMaxDepth = 32;
// How long a released reader's thread is waited for; it only has to see its subscription end.
constexpr auto kReaderEnd = std::chrono::seconds(5);

std::string text_of(const std::exception& e) { return e.what(); }

// Keeps the first letter of the signature and, for arrays, the element signature: "a(ii)" becomes
// type 'a' with text "(ii)". An empty signature gives '?'.
Value unreadable(const std::string& signature) {
  Value v;
  v.type = signature.empty() ? '?' : signature[0];
  if (v.type == 'a') v.text = signature.substr(1);
  return v;
}

template <class T>
Value number(char type, T n) {
  Value v;
  v.type = type;
  // Every integer is stored as 64 bits. Signed types pass through int64 first, so -1 of type 'n'
  // is stored as 0xFFFFFFFFFFFFFFFF, and readers must go by the type letter.
  v.number = static_cast<uint64_t>(n);
  return v;
}

Value text(char type, std::string s) {
  Value v;
  v.type = type;
  v.text = std::move(s);
  return v;
}

// A variant's content in the decoded form. Types BlueZ does not use for the properties we read come
// through as their type letter alone.
Value from_variant(const sdbus::Variant& var, int depth) {
  const std::string sig = var.peekValueType();
  if (depth > kMaxDepth) return unreadable(sig);
  if (sig == "b") return Value::boolean(var.get<bool>());
  if (sig == "y") return number('y', var.get<uint8_t>());
  if (sig == "n") return number('n', static_cast<int64_t>(var.get<int16_t>()));
  if (sig == "q") return number('q', var.get<uint16_t>());
  if (sig == "i") return number('i', static_cast<int64_t>(var.get<int32_t>()));
  if (sig == "u") return number('u', var.get<uint32_t>());
  if (sig == "x") return number('x', var.get<int64_t>());
  if (sig == "t") return number('t', var.get<uint64_t>());
  if (sig == "d") {
    Value v;
    v.type = 'd';
    v.real = var.get<double>();
    return v;
  }
  if (sig == "s") return text('s', var.get<std::string>());
  if (sig == "o") return text('o', var.get<sdbus::ObjectPath>());
  if (sig == "g") return text('g', var.get<sdbus::Signature>());
  if (sig == "as" || sig == "ao") {
    std::vector<Value> items;
    if (sig == "as")
      for (auto& s : var.get<std::vector<std::string>>()) items.push_back(text('s', std::move(s)));
    else
      for (auto& s : var.get<std::vector<sdbus::ObjectPath>>()) items.push_back(text('o', std::move(s)));
    // The array is tagged with its element letter, "s" or "o".
    return Value::array(sig.substr(1), std::move(items));
  }
  if (sig == "ay") {
    std::vector<Value> items;
    for (uint8_t b : var.get<std::vector<uint8_t>>()) items.push_back(Value::byte(b));
    return Value::array("y", std::move(items));
  }
  if (sig == "av") {
    std::vector<Value> items;
    for (const auto& inner : var.get<std::vector<sdbus::Variant>>())
      items.push_back(Value::variant(from_variant(inner, depth + 1)));
    return Value::array("v", std::move(items));
  }
  if (sig == "a{sv}") {
    std::vector<Value> items;
    for (const auto& [k, inner] : var.get<std::map<std::string, sdbus::Variant>>())
      items.push_back(Value::entry(text('s', k), Value::variant(from_variant(inner, depth + 1))));
    return Value::array("{sv}", std::move(items));
  }
  if (sig == "a{qv}") {
    std::vector<Value> items;
    for (const auto& [k, inner] : var.get<std::map<uint16_t, sdbus::Variant>>())
      items.push_back(Value::entry(number('q', k), Value::variant(from_variant(inner, depth + 1))));
    return Value::array("{qv}", std::move(items));
  }
  // Any other signature, such as a struct or a dictionary with other key types, becomes its letter
  // alone.
  return unreadable(sig);
}

Value properties_value(const std::map<std::string, sdbus::Variant>& props) {
  std::vector<Value> items;
  // Property values start at depth 1, so the limit counts the dictionary's own level.
  for (const auto& [k, v] : props) items.push_back(Value::entry(text('s', k), Value::variant(from_variant(v, 1))));
  return Value::array("{sv}", std::move(items));
}

using Slot = sdbus::Slot;

std::shared_ptr<void> hold(Slot slot) {
  // Type-erases the match slot. When the last holder lets go, the slot is destroyed, and with it
  // the match.
  return std::shared_ptr<void>(new Slot(std::move(slot)), [](void* p) { delete static_cast<Slot*>(p); });
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    // Closes the descriptor held now before taking over the other's.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// The mutex orders deliver against close, so nothing is sent after the sender is reset. A route
// with `wake` set receives bare empty items.
struct Subscription::Route {
  std::mutex mutex;
  base::Sender<SignalItem> tx;
  bool wake = false;

  void deliver(SignalItem item) {
    std::lock_guard lock(mutex);
    if (tx) tx.send(std::move(item));
  }
  void close() {
    std::lock_guard lock(mutex);
    tx.reset();
  }
};

struct Bus::Impl {
  std::unique_ptr<sdbus::IConnection> conn;
  base::Worker loop;
  mutable std::mutex mutex;
  std::string owner;
  bool owner_from_signal = false;
  bool closed = false;
  std::vector<std::weak_ptr<Subscription::Route>> routes;
  std::shared_ptr<void> owner_slot;

  std::string current_owner() const {
    std::lock_guard lock(mutex);
    return owner;
  }

  void on_owner_changed(sdbus::Message& msg) {
    // Accepts only messages sent by the bus daemon itself, and only about org.bluez.
    if (msg.getSender() != kBusName) return;
    std::string name, old_owner, new_owner;
    msg >> name >> old_owner >> new_owner;
    if (name != kBluez) return;
    std::vector<std::shared_ptr<Subscription::Route>> wake;
    {
      std::lock_guard lock(mutex);
      owner = new_owner;
      // Marks the owner as set by a signal, so the older GetNameOwner answer in open cannot
      // overwrite it.
      owner_from_signal = true;
      for (auto& w : routes)
        if (auto r = w.lock(); r && r->wake) wake.push_back(std::move(r));
    }
    // Delivers outside the bus mutex, so no route lock is taken while it is held. An owner change
    // wakes every wake route.
    for (auto& r : wake) r->deliver(std::nullopt);
  }

  // The event loop ended: every subscription ends with it.
  void close_all() {
    std::vector<std::shared_ptr<Subscription::Route>> all;
    {
      std::lock_guard lock(mutex);
      // With `closed` set, later subscribe calls fail. Closing a route resets its sender, so its
      // receiver sees the end.
      closed = true;
      for (auto& w : routes)
        if (auto r = w.lock()) all.push_back(std::move(r));
      routes.clear();
    }
    for (auto& r : all) r->close();
  }

  template <class Fill, class Read>
  std::expected<void, std::string> invoke(const std::string& path, const std::string& interface,
                                          const std::string& method, Fill fill, Read read) {
    // A new proxy is made for each call. `fill` adds the arguments and `read` parses the reply,
    // and an exception from either becomes the error text.
    try {
      auto proxy = sdbus::createProxy(*conn, kBluez, path);
      auto call = proxy->createMethodCall(interface, method);
      fill(call);
      auto reply = proxy->callMethod(call);
      read(reply);
      return {};
    } catch (const std::exception& e) {
      return std::unexpected(text_of(e));
    }
  }
};

Subscription::Subscription(Subscription&&) noexcept = default;
Subscription& Subscription::operator=(Subscription&&) noexcept = default;
Subscription::~Subscription() {
  // The match goes first, so no callback runs with the route half gone; the bus goes last.
  slot_.reset();
  route_.reset();
  items_ = {};
  bus_.reset();
}

std::function<void()> Subscription::ender() const {
  // Holds the route weakly, so the ender does nothing once the subscription is gone.
  return [route = std::weak_ptr<Route>(route_)] {
    if (auto r = route.lock()) r->close();
  };
}

std::expected<SubscriptionReader, std::string> SubscriptionReader::start(std::string name, Subscription subscription,
                                                                         Body body) {
  // The ender is taken before the subscription moves into the worker.
  auto end = subscription.ender();
  auto worker = base::Worker::spawn(std::move(name), [subscription = std::move(subscription),
                                                      body = std::move(body)](base::StopToken) mutable {
    body(std::move(subscription));
  });
  if (!worker) return std::unexpected(worker.error().text());
  // A stop request closes the route, which ends the body's receive loop.
  worker->token().on_stop(std::move(end));
  SubscriptionReader reader;
  reader.worker_ = std::move(*worker);
  return reader;
}

SubscriptionReader::~SubscriptionReader() {
  if (!worker_.joinable()) return;
  worker_.request_stop();
  // Waits at most kReaderEnd, then warns and stops waiting.
  if (!worker_.join_for(base::real_clock(), kReaderEnd))
    base::warn(kLog, "a bus reader did not end within {} s; letting it go", kReaderEnd.count());
}

Bus::Bus(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Bus::~Bus() {
  if (!impl_) return;
  // The owner match goes before the loop is left, so its callback cannot run during teardown.
  impl_->owner_slot.reset();
  try {
    impl_->conn->leaveEventLoop();
  } catch (const std::exception& e) {
    base::debug(kLog, "leaving the bus loop failed: {}", text_of(e));
  }
  if (!impl_->loop.join_for(base::real_clock(), std::chrono::seconds(5))) {
    // The loop thread still uses the connection: leave both to it rather than pull them away.
    (void)impl_.release();
  }
}

std::expected<std::shared_ptr<Bus>, std::string> Bus::open(const std::string& address) {
  auto impl = std::make_unique<Impl>();
  try {
    // Connects to the given address, which open's callers pass as the system bus address.
    impl->conn = sdbus::createSessionBusConnectionWithAddress(address);
  } catch (const std::exception& e) {
    return std::unexpected(text_of(e));
  }
  // The owner match and the loop thread use this raw pointer. It stays valid because ~Bus removes
  // the match and joins the loop first, or else leaks Impl.
  Impl* raw = impl.get();
  try {
    impl->owner_slot = hold(impl->conn->addMatch(
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.bluez'",
        [raw](sdbus::Message& msg) {
          base::guarded(kLog, "the BlueZ owner watch", [&] { raw->on_owner_changed(msg); });
        }));
  } catch (const std::exception& e) {
    return std::unexpected(text_of(e));
  }
  auto loop = base::Worker::spawn("dorn-ble-bus", [raw](base::StopToken) {
    base::guarded(kLog, "the bus loop", [&] { raw->conn->enterEventLoop(); });
    // Runs whenever enterEventLoop returns or throws, since the loop body is guarded.
    raw->close_all();
  });
  if (!loop) return std::unexpected(loop.error().text());
  impl->loop = std::move(*loop);
  auto bus = std::shared_ptr<Bus>(new Bus(std::move(impl)));

  // After the match, so no change of owner falls between the two.
  std::string owner;
  try {
    auto proxy = sdbus::createProxy(*raw->conn, kBusName, "/org/freedesktop/DBus");
    proxy->callMethod("GetNameOwner").onInterface(kBusName).withArguments(std::string(kBluez)).storeResultsTo(owner);
  } catch (const sdbus::Error& e) {
    // Only sdbus::Error is caught here. An empty owner makes every subscription drop BlueZ signals
    // until NameOwnerChanged names an owner.
    owner.clear();  // nobody owns it yet: BlueZ may come later
  }
  {
    std::lock_guard lock(raw->mutex);
    // An owner that a signal set during the call is newer and is kept.
    if (!raw->owner_from_signal) raw->owner = owner;
  }
  return bus;
}

std::string Bus::unique_name() const {
  try {
    return impl_->conn->getUniqueName();
  } catch (const std::exception&) {
    return {};
  }
}

std::string Bus::bluez_owner() const { return impl_->current_owner(); }

std::expected<Subscription, std::string> Bus::subscribe(const std::string& rule, std::optional<std::string> path,
                                                        bool wake) {
  auto [tx, rx] = base::channel<SignalItem>();
  auto route = std::make_shared<Subscription::Route>();
  route->tx = std::move(tx);
  route->wake = wake;
  {
    std::lock_guard lock(impl_->mutex);
    // Subscribing after the loop has ended fails, instead of returning a subscription that would
    // never receive anything.
    if (impl_->closed) return std::unexpected(std::string("the bus connection has ended"));
    impl_->routes.push_back(route);
  }
  Impl* impl = impl_.get();
  std::weak_ptr<Subscription::Route> weak = route;
  auto handler = [impl, weak, path = std::move(path), wake](sdbus::Message& msg) {
    base::guarded(kLog, "a BlueZ signal", [&] {
      auto r = weak.lock();
      if (!r) return;
      const std::string owner = impl->current_owner();
      // Only messages from the current BlueZ owner pass. With no owner known, every message is
      // dropped.
      if (owner.empty() || msg.getSender() != owner) return;
      if (wake) {
        // A wake route gets an empty item for any matched signal, without looking at its content.
        r->deliver(std::nullopt);
        return;
      }
      // Property routes also check path, interface and member, since the handler decides alone
      // what it delivers.
      if (msg.getPath() != *path || msg.getInterfaceName() != "org.freedesktop.DBus.Properties" ||
          msg.getMemberName() != "PropertiesChanged")
        return;
      SignalItem item;
      try {
        std::string interface;
        std::map<std::string, sdbus::Variant> changed;
        std::vector<std::string> invalidated;
        msg >> interface >> changed >> invalidated;
        std::vector<Value> body;
        body.push_back(text('s', interface));
        body.push_back(properties_value(changed));
        std::vector<Value> names;
        for (auto& n : invalidated) names.push_back(text('s', std::move(n)));
        body.push_back(Value::array("s", std::move(names)));
        item = properties_changed_from(body);
        // A body that properties_changed_from rejects is dropped without a delivery.
        if (!item) return;
      } catch (const std::exception&) {
        return;  // another signature: not ours to read
      }
      r->deliver(std::move(item));
    });
  };
  Subscription sub;
  try {
    sub.slot_ = hold(impl_->conn->addMatch(rule, std::move(handler)));
  } catch (const std::exception& e) {
    return std::unexpected(text_of(e));
  }
  // The subscription keeps the Bus alive. shared_from_this needs the Bus to be owned by a
  // shared_ptr, which open ensures.
  sub.bus_ = shared_from_this();
  sub.route_ = std::move(route);
  sub.items_ = std::move(rx);
  return sub;
}

std::expected<Subscription, std::string> Bus::subscribe_bluez() {
  return subscribe("type='signal',sender='org.bluez'", std::nullopt, true);
}

std::expected<Subscription, std::string> Bus::subscribe_properties(const std::string& path) {
  // The path is checked before it is spliced into the match rule.
  if (!is_object_path(path)) return std::unexpected("not a D-Bus object path: " + path);
  return subscribe("type='signal',sender='org.bluez',path='" + path +
                       "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
                   path, false);
}

std::expected<ObjectTree, std::string> Bus::managed_objects() {
  std::map<sdbus::ObjectPath, std::map<std::string, std::map<std::string, sdbus::Variant>>> objects;
  auto r = impl_->invoke(
      "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", [](sdbus::MethodCall&) {},
      [&](sdbus::MethodReply& reply) { reply >> objects; });
  if (!r) return std::unexpected(r.error());
  std::vector<Value> entries;
  for (const auto& [path, interfaces] : objects) {
    std::vector<Value> ifaces;
    for (const auto& [name, props] : interfaces) ifaces.push_back(Value::entry(text('s', name), properties_value(props)));
    entries.push_back(Value::entry(text('o', path), Value::array("{sa{sv}}", std::move(ifaces))));
  }
  // The reply is decoded into a Value first; object_tree_from then checks its shape.
  auto tree = object_tree_from(Value::array("{oa{sa{sv}}}", std::move(entries)));
  if (!tree) return std::unexpected(std::string("BlueZ sent an object tree of another shape"));
  return std::move(*tree);
}

std::expected<void, std::string> Bus::call(const std::string& path, const std::string& interface,
                                           const std::string& method) {
  return impl_->invoke(path, interface, method, [](sdbus::MethodCall&) {}, [](sdbus::MethodReply&) {});
}

std::expected<Value, std::string> Bus::get_property(const std::string& path, const std::string& interface,
                                                    const std::string& name) {
  Value out;
  auto r = impl_->invoke(
      path, "org.freedesktop.DBus.Properties", "Get", [&](sdbus::MethodCall& call) { call << interface << name; },
      [&](sdbus::MethodReply& reply) {
        sdbus::Variant v;
        reply >> v;
        out = from_variant(v, 0);
      });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<std::vector<uint8_t>, std::string> Bus::read_value(const std::string& path,
                                                                 const std::string& interface) {
  std::vector<uint8_t> out;
  auto r = impl_->invoke(
      path, interface, "ReadValue", [](sdbus::MethodCall& call) { call << std::map<std::string, sdbus::Variant>{}; },
      [&](sdbus::MethodReply& reply) { reply >> out; });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<void, std::string> Bus::write_value(const std::string& path, std::span<const uint8_t> bytes,
                                                  const std::string& type) {
  return impl_->invoke(
      path, "org.bluez.GattCharacteristic1", "WriteValue",
      [&](sdbus::MethodCall& call) {
        // `type` is passed as the "type" entry of WriteValue's options.
        call << std::vector<uint8_t>(bytes.begin(), bytes.end())
             << std::map<std::string, sdbus::Variant>{{"type", sdbus::Variant(type)}};
      },
      [](sdbus::MethodReply&) {});
}

std::expected<Bus::Acquired, std::string> Bus::acquire(const std::string& path, const std::string& method) {
  sdbus::UnixFd fd;
  uint16_t mtu = 0;
  auto r = impl_->invoke(
      path, "org.bluez.GattCharacteristic1", method,
      [](sdbus::MethodCall& call) { call << std::map<std::string, sdbus::Variant>{}; },
      [&](sdbus::MethodReply& reply) { reply >> fd >> mtu; });
  if (!r) return std::unexpected(r.error());
  // The reply carries a descriptor and an MTU. Fd takes ownership of the descriptor released from
  // sdbus.
  return Acquired{Fd(fd.release()), mtu};
}

}  // namespace dorn::ble
