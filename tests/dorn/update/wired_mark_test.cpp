// Marking a written image for test through the Emberlok bridge model, with an SMP board behind each
// half: the mark's reply arriving, lost after the mark took effect, lost with nothing marked, refused.
#include "dorn/update/wired_mark.h"

#include <gtest/gtest.h>

#include "board_bridge_rig.h"

namespace {

using namespace std::chrono_literals;
using board_bridge_test::BoardBridgeRig;
using board_bridge_test::Bytes;
using dorn::update::EmberlokHandle;
using dorn::update::Half;

std::string outcome(const std::expected<void, dorn::update::ErrorChain>& r) {
  return r ? "ok" : dorn::update::full_text(r.error());
}

bool logged(std::string_view line) {
  const auto lines = cable_test::log_lines("dorn_update::wired");
  return std::ranges::find(lines, line) != lines.end();
}

TEST(MarkForTest, Scenarios) {
  // What the board does with the mark.
  enum class Board {
    Answers,
    LosesReply,     // the mark takes effect, its reply is lost
    Silent,         // neither takes effect nor answers
    Refuses,        // answers with an error code
    GarbledReply,   // the mark takes effect, its reply does not decode
  };
  struct Case {
    const char* name;
    Half half;
    Board board;
    bool in_spare = true;      // the image sits in slot 1
    bool permanent = false;    // slot 1 was marked for good before
    std::chrono::milliseconds reply_timeout = 15s;
    std::string result;
    std::string last_line;     // the mark's last log line
  };
  const std::string could_not = "Could not mark the right half's new image for test: ";
  const Case cases[] = {
      {"answered", Half::Right, Board::Answers, true, false, 15s, "ok",
       "right: marking with seq 0: 57 bytes of SMP in 1 line(s), 87 bytes on the wire: 0a00003100010000a264"},
      {"reply lost, the mark landed", Half::Right, Board::LosesReply, true, false, 15s, "ok",
       "right: the mark landed without its reply; carrying on"},
      {"left: reply lost, the mark landed", Half::Left, Board::LosesReply, true, false, 15s, "ok",
       "left: the mark landed without its reply; carrying on"},
      {"reply lost, slot marked for good", Half::Right, Board::Silent, true, true, 15s, could_not + "no reply within 3s",
       "right: emberlok status after the probe: "},
      {"reply lost, the image in no slot", Half::Right, Board::Silent, false, false, 15s,
       could_not + "no reply within 3s", "right: emberlok status after the probe: "},
      {"a short time-out is kept", Half::Right, Board::Silent, false, false, 1s, could_not + "no reply within 1s",
       "right: emberlok status after the probe: "},
      {"refused: no probe", Half::Right, Board::Refuses, true, false, 15s,
       could_not + "the board refused: invalid argument (group 1, rc 3)", "right: marking with seq 0: "},
      {"reply does not decode", Half::Right, Board::GarbledReply, true, false, 15s, "ok",
       "right: the mark went through and its listing did not fit the board's buffer (bad CBOR from the board: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoardBridgeRig rig;
    const Bytes image = board_bridge_test::mcuboot_image({2, 1, 0}, 7);
    const Bytes hash = board_bridge_test::hash_of(image);
    auto& board = rig.board(c.half);
    if (c.in_spare) board.install(1, image);
    EmberlokHandle handle = rig.open();
    auto client = dorn::update::half_smp_client(handle, c.half, 1024, c.reply_timeout);
    if (c.permanent) {
      ASSERT_TRUE(dorn::smp::set_image_state(client, hash, true));
      client.seq = 0;
    }
    const auto next_request = static_cast<int>(board.requests().size()) + 1;
    switch (c.board) {
      case Board::Answers: break;
      case Board::LosesReply: board.set({{"lose_mark", true}}); break;
      case Board::Silent: board.set({{"silent_request", next_request}}); break;
      case Board::Refuses: board.set({{"error", {{"group", 1}, {"id", 0}, {"rc", 3}}}}); break;
      case Board::GarbledReply: board.set({{"cut", {{"key", "images"}, {"breaks", 0}}}}); break;
    }
    sim::LogCapture::get().clear();

    EXPECT_EQ(outcome(dorn::update::mark_for_test(handle, handle, c.half, client, hash, 1024, c.reply_timeout)),
              c.result);
    EXPECT_EQ(client.timeout, c.reply_timeout);
    const auto lines = cable_test::log_lines("dorn_update::wired");
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with(c.last_line)) << lines.back();
    const bool probed = c.board == Board::LosesReply || c.board == Board::Silent;
    const std::string h(dorn::update::half_text(c.half));
    EXPECT_EQ(logged(h + ": no reply to the mark, probing"), probed);
    if (probed) {
      EXPECT_TRUE(logged(h + ": nothing arrived with the link left alone"));
      EXPECT_TRUE(logged(h + ": nothing arrived after the resync newline"));
      EXPECT_TRUE(logged(h + ": slot 1 pending: " + (c.in_spare ? "true" : "false")));
    }
    if (c.result == "ok") {
      EXPECT_TRUE(board_bridge_test::marked_for_test(board, 1));
    }
  }
}

// What the half sent while the probe listened: its length, and its end with the unprintable bytes
// as dots.
TEST(ListenToHalf, ReportsWhatArrived) {
  BoardBridgeRig rig;
  EmberlokHandle handle = rig.open();
  const std::string said = "ok\n";
  rig.model.send_data(2, std::span(reinterpret_cast<const uint8_t*>(said.data()), said.size()));
  dorn::update::listen_to_half(handle, Half::Right, "with the link left alone");
  const auto lines = cable_test::log_lines("dorn_update::wired");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("right: 7 bytes arrived with the link left alone, after ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" ms, ending \"....ok.\"")) << lines[0];
}

}  // namespace
