// The SMP board model behind BlueZ's stand-in on the published SMP characteristic, driven by the
// SMP client over the GATT transport.
#include <memory>

#include <gtest/gtest.h>

#include "board_rig.h"
#include "dorn/ble/bluez.h"
#include "dorn/ble/uuids.h"
#include "dorn/smp/gatt_transport.h"
#include "sim/bluez_smp_board.h"

namespace {

using namespace smp_board_test;
using namespace std::chrono_literals;
using dorn::smp::SmpClient;
using dorn::smp::SmpOp;

constexpr dorn::ble::LinkFlags kSockets{true, true, false};
constexpr dorn::ble::LinkFlags kDbus{true, false, false};

// Requests longer than one write and answers longer than one notification, or cut smaller still,
// over each kind of link: acquired sockets, and WriteValue with PropertiesChanged.
TEST(SmpBoardBluetooth, AnswersRawRequestsInPieces) {
  struct Case {
    const char* name;
    dorn::ble::LinkFlags flags;
    nlohmann::json knobs;
  };
  const Case cases[] = {
      {"sockets, whole answers", kSockets, nlohmann::json::object()},
      {"sockets, answers in 5-byte chunks", kSockets, {{"split", 5}}},
      {"D-Bus, whole answers", kDbus, nlohmann::json::object()},
      {"D-Bus, answers in 5-byte chunks", kDbus, {{"split", 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::BluezMock bluez;
    auto paths = sim::add_smp_board(bluez, {.smp = {.mtu = uint16_t{185}, .write_mtu = 185, .notify_mtu = 185}});
    auto backend = dorn::ble::BluezBackend::open();
    ASSERT_TRUE(backend);
    auto link = backend->connect_with(paths.device, dorn::ble::kMcumgrService, dorn::ble::kMcumgrCharacteristic,
                                      c.flags);
    ASSERT_TRUE(link) << link.error().text();
    sim::SmpBoard board("left");
    board.set(c.knobs);
    sim::BluezSmpRelay relay(bluez, paths.characteristic, board, 182);
    relay.attach(c.flags.acquire);
    base::ManualClock clock;
    SmpClient client(std::make_unique<dorn::smp::GattSmpTransport>(std::move(*link)), clock);
    EXPECT_EQ(client.mtu, 182u);

    const std::string text(500, 'b');
    auto echo = ask(client, SmpOp::Write, 0, 0, map({{"d", cbor::Value::text(text)}}));
    ASSERT_NE(echo.find("r"), nullptr);
    EXPECT_EQ(*echo.find("r"), cbor::Value::text(text));

    auto params = ask(client, SmpOp::Read, 0, 6, map({}));
    EXPECT_EQ(params.find("buf_size")->as_int(), 1024);

    auto listing = ask(client, SmpOp::Read, 1, 0, map({}));
    ASSERT_NE(listing.find("images"), nullptr);
    EXPECT_EQ(*listing.find("images")->get<cbor::Array>()->front().find("hash"), cbor::Value(board.running_hash()));

    const auto seen = board.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0]["frame"], 8 + 3 + 3 + 500);
    EXPECT_EQ(seen[2]["seq"], 2);
  }
}

}  // namespace
