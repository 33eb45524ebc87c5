// The SMP board model behind BlueZ's stand-in on the published SMP characteristic, driven by the
// SMP client over the GATT transport, on each kind of link: acquired sockets, and WriteValue with
// PropertiesChanged.
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "board_img.h"
#include "dorn/ble/bluez.h"
#include "dorn/ble/uuids.h"
#include "dorn/smp/gatt_transport.h"
#include "sim/bluez_smp_board.h"

namespace {

using namespace smp_board_test;
using namespace std::chrono_literals;
using dorn::smp::SmpClient;

constexpr dorn::ble::LinkFlags kSockets{true, true, false};
constexpr dorn::ble::LinkFlags kDbus{true, false, false};

// One BlueZ stand-in for a test's boards: each link gets a board of its own on it.
struct SharedBus {
  sim::BluezMock bluez;
  std::string adapter = bluez.add_adapter();
  int boards = 0;
};

// The links wait for notifications in real time: a reply that never comes is waited for briefly.
class BleLink final : public BoardLink {
 public:
  BleLink(std::shared_ptr<SharedBus> bus, dorn::ble::LinkFlags flags) : bus_(std::move(bus)) {
    char address[18];
    std::snprintf(address, sizeof address, "E4:1A:2C:3D:4E:%02X", ++bus_->boards);
    auto paths = sim::add_smp_board(bus_->bluez, {.adapter = bus_->adapter, .address = address,
                                                  .smp = {.mtu = uint16_t{185}, .write_mtu = 185, .notify_mtu = 185}});
    relay_ = std::make_unique<sim::BluezSmpRelay>(bus_->bluez, paths.characteristic, board_, 182);
    auto backend = dorn::ble::BluezBackend::open();
    if (!backend) throw std::runtime_error("no backend");
    auto link = backend->connect_with(paths.device, dorn::ble::kMcumgrService, dorn::ble::kMcumgrCharacteristic, flags);
    if (!link) throw std::runtime_error(link.error().text());
    relay_->attach(flags.acquire);
    client_ = std::make_unique<SmpClient>(std::make_unique<dorn::smp::GattSmpTransport>(std::move(*link)), clock_);
  }
  SmpClient& client() override { return *client_; }
  sim::SmpBoard& board() override { return board_; }
  void expect_silence() override { client_->timeout = 600ms; }
  void expect_answers() override { client_->timeout = dorn::smp::kDefaultTimeout; }

 private:
  std::shared_ptr<SharedBus> bus_;
  sim::SmpBoard board_{"left"};
  std::unique_ptr<sim::BluezSmpRelay> relay_;
  base::ManualClock clock_;
  std::unique_ptr<SmpClient> client_;
};

LinkMaker ble(dorn::ble::LinkFlags flags) {
  auto bus = std::make_shared<SharedBus>();
  return [bus, flags] { return std::make_unique<BleLink>(bus, flags); };
}

// Requests longer than one write and answers longer than one notification, or cut smaller still.
TEST(SmpBoardBluetooth, AnswersRawRequestsInPieces) {
  struct Case {
    const char* name;
    dorn::ble::LinkFlags flags;
    Knobs knobs;
  };
  const Case cases[] = {
      {"sockets, whole answers", kSockets, Knobs::object()},
      {"sockets, answers in 5-byte chunks", kSockets, {{"split", 5}}},
      {"D-Bus, whole answers", kDbus, Knobs::object()},
      {"D-Bus, answers in 5-byte chunks", kDbus, {{"split", 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = ble(c.flags)();
    auto& link = *made;
    link.board().set(c.knobs);
    auto& client = link.client();
    EXPECT_EQ(client.mtu, 182u);

    const std::string text(500, 'b');
    auto echo = ask(client, SmpOp::Write, 0, 0, map({{"d", cbor::Value::text(text)}}));
    ASSERT_NE(echo.find("r"), nullptr);
    EXPECT_EQ(*echo.find("r"), cbor::Value::text(text));

    auto params = ask(client, SmpOp::Read, 0, 6, map({}));
    EXPECT_EQ(params.find("buf_size")->as_int(), 1024);

    auto listing = ask(client, SmpOp::Read, 1, 0, map({}));
    ASSERT_NE(listing.find("images"), nullptr);
    EXPECT_EQ(*listing.find("images")->get<cbor::Array>()->front().find("hash"), cbor::Value(link.board().running_hash()));

    const auto seen = link.board().requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0]["frame"], 8 + 3 + 3 + 500);
    EXPECT_EQ(seen[2]["seq"], 2);
  }
}

// The route to the right half is a board of its own on the maker's relay service.
TEST(SmpBoardBluetooth, RightHalfRoute) {
  sim::BluezMock bluez;
  auto paths = sim::add_smp_board(bluez, {.smp = {.write_mtu = 185, .notify_mtu = 185}, .right_route = true});
  sim::SmpBoard left("left"), right("right");
  sim::BluezSmpRelay left_relay(bluez, paths.characteristic, left, 182);
  sim::BluezSmpRelay right_relay(bluez, paths.right_characteristic, right, 182);
  auto backend = dorn::ble::BluezBackend::open();
  ASSERT_TRUE(backend);
  auto link = backend->connect_with(paths.device, dorn::ble::kSmpService, dorn::ble::kSmpCharacteristic, kSockets);
  ASSERT_TRUE(link) << link.error().text();
  right_relay.attach();
  base::ManualClock clock;
  SmpClient client(std::make_unique<dorn::smp::GattSmpTransport>(std::move(*link)), clock);
  auto listing = ask(client, SmpOp::Read, 1, 0, map({}));
  ASSERT_NE(listing.find("images"), nullptr);
  EXPECT_EQ(*listing.find("images")->get<cbor::Array>()->front().find("hash"), cbor::Value(right.running_hash()));
  EXPECT_EQ(right.requests().size(), 1u);
  EXPECT_TRUE(left.requests().empty());
}

TEST(SmpBoardBluetooth, AnswerForms) {
  raw_answer_forms(ble(kSockets));
  raw_answer_forms(ble(kDbus));
}

TEST(SmpBoardBluetooth, ImageLife) {
  image_life(ble(kSockets));
  image_life(ble(kDbus));
}
TEST(SmpBoardBluetooth, NeverBack) {
  never_back(ble(kSockets));
  never_back(ble(kDbus));
}
TEST(SmpBoardBluetooth, CutListings) {
  cut_listings(ble(kSockets));
  cut_listings(ble(kDbus));
}
TEST(SmpBoardBluetooth, Resets) {
  resets(ble(kSockets));
  resets(ble(kDbus));
}
TEST(SmpBoardBluetooth, Uploads) {
  uploads(ble(kSockets));
  uploads(ble(kDbus));
}
TEST(SmpBoardBluetooth, UpdateSession) {
  update_session(ble(kSockets));
  update_session(ble(kDbus));
}

TEST(SmpBoardBluetooth, RefusesLooseCbor) {
  refuses_loose_cbor(ble(kSockets));
  refuses_loose_cbor(ble(kDbus));
}

// Chunks the board leaves unanswered halve the request, down to what it takes.
TEST(SmpBoardBluetooth, UnansweredChunksShrinkTheRequest) {
  for (auto flags : {kSockets, kDbus}) {
    auto made = ble(flags)();
    auto& link = *made;
    auto& client = link.client();
    client.request_limit = 1024;
    link.board().set({{"silent_above", 400}});
    link.expect_silence();
    const Bytes image = make_image();
    auto r = dorn::smp::upload_image(client, 0, image, {});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(client.request_limit, 256u);
    const auto seen = link.board().requests();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0]["frame"], 1024);
    EXPECT_EQ(seen[1]["frame"], 512);
    EXPECT_EQ(seen[2]["frame"], 256);
    EXPECT_EQ(link.board().records()["uploads"][0]["sha_ok"], true);
  }
}

}  // namespace
