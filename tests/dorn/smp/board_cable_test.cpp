// The SMP board model behind the Emberlok bridge model's halves, driven through the real libusb by
// the SMP client over the cable transport (left: one data message per frame, right: one per line).
#include <memory>

#include <gtest/gtest.h>

#include "board_img.h"
#include "bridge_rig.h"
#include "dorn/wired/smp_over_cable.h"

namespace {

using namespace smp_board_test;
using dorn::smp::SmpClient;
using dorn::wired::BridgeTarget;
using dorn::wired::SendVariant;

class CableLink final : public BoardLink {
 public:
  explicit CableLink(BridgeTarget target) : target_(target) {
    {
      auto lock = rig_.model.lock();
      rig_.model.half(1).board = &left_;
      rig_.model.half(2).board = &right_;
    }
    const auto variant = target == BridgeTarget::Left ? SendVariant::SingleMessage : SendVariant::PerLine;
    client_ = std::make_unique<SmpClient>(std::make_unique<dorn::wired::WiredTransport>(rig_.open(), target, 1024, variant),
                                          rig_.clock);
  }
  SmpClient& client() override { return *client_; }
  sim::SmpBoard& board() override { return target_ == BridgeTarget::Left ? left_ : right_; }
  // The transport reads in short slices, each a moment of real time on the rig's clock: a shorter
  // wait keeps a silent board's test quick.
  void expect_silence() override { client_->timeout = std::chrono::seconds(1); }
  void expect_answers() override { client_->timeout = dorn::smp::kDefaultTimeout; }

 private:
  BridgeTarget target_;
  sim::SmpBoard left_{"left"}, right_{"right"};  // outlive the bridge model that calls them
  wired_test::BridgeRig rig_;
  std::unique_ptr<SmpClient> client_;
};

LinkMaker cable(BridgeTarget target) {
  return [target] { return std::make_unique<CableLink>(target); };
}

// An echo and an image-state listing (indefinite lengths) through each half, as the board recorded them.
TEST(SmpBoardCable, AnswersRawRequestsOnEachHalf) {
  for (BridgeTarget target : {BridgeTarget::Left, BridgeTarget::Right}) {
    SCOPED_TRACE(static_cast<int>(target));
    CableLink link(target);
    auto& client = link.client();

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
    EXPECT_EQ(*slot0.find("hash"), cbor::Value(link.board().running_hash()));
    EXPECT_EQ(*slot0.find("active"), cbor::Value(true));

    const auto seen = link.board().requests();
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

TEST(SmpBoardCable, AnswerForms) {
  raw_answer_forms(cable(BridgeTarget::Left));
  raw_answer_forms(cable(BridgeTarget::Right));
}

TEST(SmpBoardCable, SlotHashIsTheTlvHash) { slot_hash_is_tlv_hash(cable(BridgeTarget::Left)); }

TEST(SmpBoardCable, ImageLife) {
  image_life(cable(BridgeTarget::Left));
  image_life(cable(BridgeTarget::Right));
}
TEST(SmpBoardCable, NeverBack) {
  never_back(cable(BridgeTarget::Left));
  never_back(cable(BridgeTarget::Right));
}
TEST(SmpBoardCable, CutListings) {
  cut_listings(cable(BridgeTarget::Left));
  cut_listings(cable(BridgeTarget::Right));
}
TEST(SmpBoardCable, Resets) {
  resets(cable(BridgeTarget::Left));
  resets(cable(BridgeTarget::Right));
}
TEST(SmpBoardCable, Uploads) {
  uploads(cable(BridgeTarget::Left));
  uploads(cable(BridgeTarget::Right));
}
TEST(SmpBoardCable, UpdateSession) {
  update_session(cable(BridgeTarget::Left));
  update_session(cable(BridgeTarget::Right));
}

TEST(SmpBoardCable, RefusesLooseCbor) {
  refuses_loose_cbor(cable(BridgeTarget::Left));
  refuses_loose_cbor(cable(BridgeTarget::Right));
}

}  // namespace
