// The SMP board model behind the Emberlok bridge model's halves, driven through the real libusb by
// the SMP client over the cable transport.
#include <memory>

#include <gtest/gtest.h>

#include "board_rig.h"
#include "bridge_rig.h"
#include "dorn/wired/transport.h"
#include "sim/smp_board.h"

namespace {

using namespace smp_board_test;
using dorn::smp::SmpClient;
using dorn::smp::SmpOp;
using dorn::wired::BridgeTarget;
using dorn::wired::SendVariant;

SendVariant variant_for(BridgeTarget t) { return t == BridgeTarget::Left ? SendVariant::SingleMessage : SendVariant::PerLine; }

// An echo and an image-state listing (indefinite lengths) through each half, as the board recorded them.
TEST(SmpBoardCable, AnswersRawRequestsOnEachHalf) {
  for (BridgeTarget target : {BridgeTarget::Left, BridgeTarget::Right}) {
    SCOPED_TRACE(static_cast<int>(target));
    wired_test::BridgeRig rig;
    sim::SmpBoard board(target == BridgeTarget::Left ? "left" : "right");
    {
      auto lock = rig.model.lock();
      rig.model.half(static_cast<uint8_t>(target)).board = &board;
    }
    SmpClient client(std::make_unique<dorn::wired::WiredTransport>(rig.open(), target, 1024, variant_for(target)),
                     rig.clock);

    const std::string text(400, 'e');
    auto echo = ask(client, SmpOp::Write, 0, 0, map({{"d", cbor::Value::text(text)}}));
    ASSERT_NE(echo.find("r"), nullptr);
    EXPECT_EQ(*echo.find("r"), cbor::Value::text(text));

    auto listing = ask(client, SmpOp::Read, 1, 0, map({}));
    const auto* images = listing.find("images");
    ASSERT_NE(images, nullptr);
    ASSERT_NE(images->get<cbor::Array>(), nullptr);
    ASSERT_EQ(images->get<cbor::Array>()->size(), 1u);
    const auto& slot0 = images->get<cbor::Array>()->front();
    EXPECT_EQ(*slot0.find("hash"), cbor::Value(board.running_hash()));
    EXPECT_EQ(*slot0.find("active"), cbor::Value(true));

    const auto seen = board.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["op"], 2);
    EXPECT_EQ(seen[0]["group"], 0);
    EXPECT_EQ(seen[0]["seq"], 0);
    EXPECT_EQ(seen[0]["keys"], nlohmann::json({"d"}));
    EXPECT_EQ(seen[1]["op"], 0);
    EXPECT_EQ(seen[1]["group"], 1);
    EXPECT_EQ(seen[1]["seq"], 1);
    EXPECT_EQ(seen[1]["version"], 1);
  }
}

}  // namespace
