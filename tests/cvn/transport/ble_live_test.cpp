// The live link over BlueZ's stand-in: what an open leaves behind once its user lets go, whether it
// connected or failed on the way.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "cvn/transport/ble_live.h"
#include "sim/bluez_keyboard.h"

namespace cvn::transport {
namespace {

using namespace std::chrono_literals;
using Kind = ConnectionError::Kind;
using Names = std::set<std::string>;

constexpr const char* kDbus = "org.freedesktop.DBus";

size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A thread whose end was told leaves the kernel's list a moment after: looks again, briefly, while
// the count is not yet `want`.
size_t settled_thread_count(size_t want) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  size_t n = thread_count();
  while (n != want && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
    n = thread_count();
  }
  return n;
}

// The private bus's unique names, and every one that appears or goes from now on.
class BusNames {
 public:
  explicit BusNames(const std::string& address)
      : asker_(sdbus::createSessionBusConnectionWithAddress(address)),
        watcher_(sdbus::createSessionBusConnectionWithAddress(address)) {
    auto [tx, rx] = base::channel<std::pair<std::string, bool>>();
    changes_ = std::move(rx);
    match_ = watcher_->addMatch(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged'",
        [tx = std::move(tx)](sdbus::Message& msg) {
          std::string name, old_owner, new_owner;
          msg >> name >> old_owner >> new_owner;
          if (name.starts_with(':')) (void)tx.send({name, !new_owner.empty()});
        });
    watcher_->enterEventLoopAsync();
    // A round trip on the watcher: its match is in place before anything below happens.
    (void)list(*watcher_);
  }
  ~BusNames() { watcher_->leaveEventLoop(); }

  Names unique_names() { return list(*asker_); }

  // Waits until every name that appeared since the start has gone again; false when one stays.
  bool all_gone() {
    Names present;
    for (;;) {
      while (auto c = changes_.try_recv()) c->second ? (void)present.insert(c->first) : (void)present.erase(c->first);
      if (present.empty()) return true;
      auto c = changes_.recv_for(10s);
      if (!c) {
        for (const auto& n : present) ADD_FAILURE() << n << " is still on the bus";
        return false;
      }
      c->second ? (void)present.insert(c->first) : (void)present.erase(c->first);
    }
  }

 private:
  static Names list(sdbus::IConnection& conn) {
    std::vector<std::string> names;
    auto proxy = sdbus::createProxy(conn, kDbus, "/org/freedesktop/DBus");
    proxy->callMethod("ListNames").onInterface(kDbus).storeResultsTo(names);
    Names unique;
    for (auto& n : names)
      if (n.starts_with(':')) unique.insert(std::move(n));
    return unique;
  }

  std::unique_ptr<sdbus::IConnection> asker_;
  std::unique_ptr<sdbus::IConnection> watcher_;
  sdbus::Slot match_;
  base::Receiver<std::pair<std::string, bool>> changes_;
};

// Opens that succeed (the link carries the keyboard's messages after the backend is gone) and
// opens that fail before or after their first link, twenty in all: the process keeps no thread and
// no bus connection of any of them.
TEST(BleLive, NothingOutlivesItsUser) {
  sim::BluezMock bluez;
  auto whole = sim::add_live_board(bluez);
  auto no_write = sim::add_live_board(bluez, {.adapter = whole.adapter, .address = "E4:1A:2C:3D:4E:60", .name = "Pellion R"});
  bluez.remove_object(no_write.to_keyboard);
  auto old_firmware = sim::add_live_board(
      bluez, {.adapter = whole.adapter, .address = "E4:1A:2C:3D:4E:61", .name = "Pellion X", .live_service = false});
  BusNames bus(bluez.address());
  const Names names_before = bus.unique_names();
  const size_t threads_before = thread_count();

  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    switch (i % 4) {
      case 0: {
        sim::BluezKeyboard kb(bluez, whole.to_keyboard, whole.to_host, sim::wireless_pellion());
        auto hid = open_ble_live(whole.device);
        ASSERT_TRUE(hid) << hid.error().text;
        kb.attach();
        auto first = hid->recv_until(base::real_clock().now() + 10s);
        ASSERT_TRUE(first);
        EXPECT_TRUE(std::holds_alternative<dorn::hid_proto::Layout>(*first));
        auto end = hid->end();
        hid->stop();
        ASSERT_TRUE(end->wait(10s));
        break;
      }
      case 1: {  // the notifications link opened, the write link refused
        auto hid = open_ble_live(no_write.device);
        ASSERT_FALSE(hid);
        EXPECT_EQ(hid.error().kind, Kind::WirelessFirmware);
        break;
      }
      case 2: {
        auto hid = open_ble_live(old_firmware.device);
        ASSERT_FALSE(hid);
        EXPECT_EQ(hid.error().kind, Kind::WirelessFirmware);
        break;
      }
      case 3: {
        auto hid = open_ble_live(whole.adapter + "/dev_00_11_22_33_44_55");
        ASSERT_FALSE(hid);
        EXPECT_EQ(hid.error().kind, Kind::DeviceNotFound);
        break;
      }
    }
  }
  EXPECT_EQ(settled_thread_count(threads_before), threads_before);
  EXPECT_TRUE(bus.all_gone());
  EXPECT_EQ(bus.unique_names(), names_before);
}

}  // namespace
}  // namespace cvn::transport
