// The SMP board model behind BlueZ's stand-in on the published SMP characteristic, driven by the
// SMP client over the GATT transport, on each kind of link: acquired sockets, and WriteValue with
// PropertiesChanged.
#include <cstdio>
#include <functional>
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
using sim::SmpBoard;

// The two link kinds differ only in their second flag, which BleLink hands to the relay as
// `acquire`; the test cases label them sockets and D-Bus.
constexpr dorn::ble::LinkFlags kSockets{true, true, false};
constexpr dorn::ble::LinkFlags kDbus{true, false, false};

// One BlueZ stand-in for a test's boards: each link gets a board of its own on it.
struct SharedBus {
  sim::BluezMock bluez;
  // Initialised from `bluez`, so it relies on `bluez` being declared first and therefore
  // constructed first.
  std::string adapter = bluez.add_adapter();
  // Counts the links made on this bus so each board gets its own address suffix.
  int boards = 0;
};

// The links wait for notifications in real time: a reply that never comes is waited for briefly.
class BleLink final : public BoardLink {
 public:
  // Throws rather than using ASSERT on failure, since gtest's ASSERT macros only work in functions
  // returning void.
  BleLink(std::shared_ptr<SharedBus> bus, dorn::ble::LinkFlags flags) : bus_(std::move(bus)) {
    char address[18];
    // The counter is bumped before printing, so the first link's board is E4:1A:2C:3D:4E:01 and
    // the second is ...:02. The 18-byte buffer holds the 17 address characters plus the
    // terminator.
    std::snprintf(address, sizeof address, "E4:1A:2C:3D:4E:%02X", ++bus_->boards);
    auto paths = sim::add_smp_board(bus_->bluez, {.adapter = bus_->adapter, .address = address,
                                                  .smp = {.mtu = uint16_t{185}, .write_mtu = 185, .notify_mtu = 185}});
    // The relay takes `board_` by reference, and `board_` is declared before `relay_`, so it is
    // already built here and is destroyed after the relay. The 182 is the 185 MTU less the three
    // bytes an ATT write or notification spends on its header, and it is the value the test
    // expects as `client.mtu`.
    relay_ = std::make_unique<sim::BluezSmpRelay>(bus_->bluez, paths.characteristic, board_, 182);
    auto backend = dorn::ble::BluezBackend::open();
    if (!backend) throw std::runtime_error("no backend");
    auto link = backend->connect_with(paths.device, dorn::ble::kMcumgrService, dorn::ble::kMcumgrCharacteristic, flags);
    if (!link) throw std::runtime_error(link.error().text());
    // The relay is attached only after the link has connected, and with the same acquire choice
    // the link was opened with.
    relay_->attach(flags.acquire);
    // `clock_` is declared before `client_`, so the clock the client holds is constructed first
    // and destroyed last.
    client_ = std::make_unique<SmpClient>(std::make_unique<dorn::smp::GattSmpTransport>(std::move(*link)), clock_);
  }
  SmpClient& client() override { return *client_; }
  sim::SmpBoard& board() override { return board_; }
  // Keeps tests that expect an unanswered request from waiting out the default timeout in real
  // time.
  void expect_silence() override { client_->timeout = 600ms; }
  void expect_answers() override { client_->timeout = dorn::smp::kDefaultTimeout; }

 private:
  std::shared_ptr<SharedBus> bus_;
  sim::SmpBoard board_{"left"};
  std::unique_ptr<sim::BluezSmpRelay> relay_;
  base::ManualClock clock_;
  std::unique_ptr<SmpClient> client_;
};

// Every link this maker makes shares one bus and adds a new board to it; each call to `ble` starts
// a fresh bus.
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
  // Each link kind runs once with whole answers and once with answers split into 5-byte pieces.
  const Case cases[] = {
      {"sockets, whole answers", kSockets, Knobs::object()},
      {"sockets, answers in 5-byte chunks", kSockets, {{"split", 5}}},
      {"D-Bus, whole answers", kDbus, Knobs::object()},
      {"D-Bus, answers in 5-byte chunks", kDbus, {{"split", 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh bus and board per case, so the request counts below start from zero.
    auto made = ble(c.flags)();
    auto& link = *made;
    link.board().set(c.knobs);
    auto& client = link.client();
    EXPECT_EQ(client.mtu, 182u);

    // 500 bytes is far more than the 182-byte payload, so the request has to cross several writes
    // and the echo several notifications.
    const std::string text(500, 'b');
    auto echo = ask(client, SmpOp::Write, 0, 0, map({{"d", cbor::Value::text(text)}}));
    ASSERT_NE(echo.find("r"), nullptr);
    EXPECT_EQ(*echo.find("r"), cbor::Value::text(text));

    // Group 0, id 6 returns the board's parameters; the 1024 checked below is the model's buffer
    // size.
    auto params = ask(client, SmpOp::Read, 0, 6, map({}));
    EXPECT_EQ(params.find("buf_size")->as_int(), 1024);

    // Group 1, id 0 lists the image slots; the first entry's hash has to be the board's running
    // image.
    auto listing = ask(client, SmpOp::Read, 1, 0, map({}));
    ASSERT_NE(listing.find("images"), nullptr);
    EXPECT_EQ(*listing.find("images")->get<cbor::Array>()->front().find("hash"), cbor::Value(link.board().running_hash()));

    const auto seen = link.board().requests();
    ASSERT_EQ(seen.size(), 3u);
    // The 514-byte frame is the 8-byte SMP header, 3 bytes for the one-entry map head and its key
    // "d", 3 bytes for a text head with a two-byte length, and the 500 characters.
    EXPECT_EQ(seen[0]["frame"], 8 + 3 + 3 + 500);
    // Sequence numbers start at 0 and go up by one per request, so the third request carries 2.
    EXPECT_EQ(seen[2]["seq"], 2);
  }
}

// The keyboard on BlueZ's stand-in: one board model with the left half on the SMP service and the
// right half on the maker's relay route; every link the host opens is served.
class KeyboardLinks {
 public:
  // Lets the board's timed knobs, such as being away for some seconds, follow the test's manual
  // clock.
  KeyboardLinks() { board.set_clock(&clock); }

  // A fresh link to a half, as the update opens one per exchange.
  std::unique_ptr<SmpClient> open(bool right) {
    // Each call opens its own backend and connection, so every exchange arrives on a new link.
    auto backend = dorn::ble::BluezBackend::open(clock);
    if (!backend) return nullptr;
    auto link = backend->connect_with(keyboard.paths.device, right ? dorn::ble::kSmpService : dorn::ble::kMcumgrService,
                                      right ? dorn::ble::kSmpCharacteristic : dorn::ble::kMcumgrCharacteristic, kSockets);
    // On failure, keeps the error text so the caller's ASSERT can print it, and returns null.
    if (!link) {
      last_error = link.error().text();
      return nullptr;
    }
    return std::make_unique<SmpClient>(std::make_unique<dorn::smp::GattSmpTransport>(std::move(*link)), clock);
  }

  sim::BluezMock bluez;
  sim::BluezUpdateBoard keyboard{bluez};
  // A reference into `keyboard`, which is declared just above, so it is valid once `keyboard` is
  // built.
  sim::SmpBoard& board = keyboard.board;
  base::ManualClock clock;
  std::string last_error;
};

// `n` must not exceed `bytes.size()`; it is used to take the 8-byte `rtag` prefix of a hash.
Bytes first(const Bytes& bytes, size_t n) { return Bytes(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n)); }

// Builds the expected text through SmpError itself, so the tests follow its formatting of remote
// refusals.
std::string refusal(uint16_t group, int64_t rc, std::string_view meaning) {
  return std::string(SmpError(SmpError::Remote{group, std::string(meaning), rc}).text());
}

TEST(SmpKeyboardBluetooth, EachRouteReachesItsHalf) {
  KeyboardLinks k;
  const Bytes left_hash = k.board.running_hash(), right_hash = k.board.right().running_hash();
  // The two halves must run different images for the hash to show which half answered.
  ASSERT_NE(left_hash, right_hash);
  for (int round = 0; round < 2; ++round) {  // a second link on each route is served as well
    for (bool right : {false, true}) {
      auto client = k.open(right);
      ASSERT_TRUE(client) << k.last_error;
      auto slots = dorn::smp::read_image_state(*client);
      ASSERT_TRUE(slots) << slots.error().text();
      EXPECT_EQ(slots->front().hash, right ? right_hash : left_hash);
    }
  }
  // Each half sees exactly two requests: one image-state read per round, and nothing more from
  // opening the link.
  EXPECT_EQ(k.board.requests().size(), 2u);
  EXPECT_EQ(k.board.right().requests().size(), 2u);
}

// One update as the board sees it: the session's "next", "rtag", "rseen" and "rdone" follow the
// right half's restart, its time away and its confirmation; the guarded session refuses the left
// half's image before the right half runs its own; the left half's restart drops the link and ends
// the session.
TEST(SmpKeyboardBluetooth, UpdateSessionFollowsBothHalves) {
  KeyboardLinks k;
  const Bytes left_image = make_image({.fill = 0x11}), right_image = make_image({.fill = 0x22});
  // The slot values are the image's own hash, while "lup"/"rup" are the SHA-256 of the whole image
  // bytes, as computed by `sha`.
  const Bytes left_hash = *dorn::update::image_hash(left_image), right_hash = *dorn::update::image_hash(right_image);
  const auto sha = [](const Bytes& b) {
    const auto d = base::sha256(b);
    return Bytes(d.begin(), d.end());
  };
  const dorn::smp::DeclareRequest request{.lslot = left_hash, .lup = sha(left_image), .rslot = right_hash,
                                          .rup = sha(right_image), .ver = "7.1"};
  // Each declaration opens a left link of its own, so the `left` and `right` links below stay
  // separate.
  auto declare = [&] {
    auto client = k.open(false);
    EXPECT_TRUE(client) << k.last_error;
    auto reply = dorn::smp::declare_update(*client, request);
    EXPECT_TRUE(reply) << reply.error().text();
    return reply.value_or(dorn::smp::DeclareReply{});
  };

  auto opened = declare();
  EXPECT_EQ(opened.next, 1);
  EXPECT_EQ(opened.id, 1u);
  // A fresh session reports the first 8 bytes of the right half's running hash as `rtag`.
  EXPECT_EQ(opened.rtag, first(k.board.right().running_hash(), 8));
  EXPECT_TRUE(opened.rseen);
  EXPECT_FALSE(opened.rdone);

  auto left = k.open(false);
  auto early = dorn::smp::upload_image(*left, 0, left_image, {});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), refusal(66, 13, "the right half has to be updated first"));
  auto wrong = dorn::smp::upload_image(*left, 0, right_image, {});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), refusal(66, 12, "that image is not part of the update that was declared"));

  // The right half: written, marked, restarted; away for the next two frames the board takes.
  auto right = k.open(true);
  ASSERT_TRUE(dorn::smp::upload_image(*right, 0, right_image, {}));
  ASSERT_TRUE(dorn::smp::set_image_state(*right, right_hash, false));
  // "away" for 2 requests covers the next two frames the right half takes: the declaration at
  // `away` and the read at `unreachable`. The declaration at `back` then finds it running again.
  k.board.right().set({{"away", {{"requests", 2}}}});
  ASSERT_TRUE(dorn::smp::reset_board(*right));
  auto away = declare();
  EXPECT_EQ(away.next, 1);
  EXPECT_FALSE(away.rseen);
  EXPECT_EQ(away.rtag, std::nullopt);
  auto unreachable = dorn::smp::read_image_state(*right);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().text(), refusal(66, 9, "the right half could not be reached"));
  auto back = declare();
  // `next` moves to 2 once the right half is seen running its new image, whose hash prefix is now
  // `rtag`.
  EXPECT_EQ(back.next, 2);
  EXPECT_EQ(back.id, 1u);
  EXPECT_EQ(back.rtag, first(right_hash, 8));
  EXPECT_FALSE(back.rdone);
  ASSERT_TRUE(dorn::smp::set_image_state(*right, right_hash, true));
  EXPECT_TRUE(declare().rdone);

  // The left half: its restart answers, then drops the link; the session is gone with it.
  ASSERT_TRUE(dorn::smp::upload_image(*left, 0, left_image, {}));
  ASSERT_TRUE(dorn::smp::set_image_state(*left, left_hash, false));
  // One away request lets the reset itself be answered, then drops the link, so the next read
  // fails at the transport rather than with a refusal.
  k.board.set({{"away", {{"requests", 1}}}});
  ASSERT_TRUE(dorn::smp::reset_board(*left));
  auto dropped = dorn::smp::read_image_state(*left);
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().is<SmpError::Transport>()) << dropped.error().text();
  auto after = declare();
  // With the left half's restart the first session is gone, so this declaration opens session 2
  // with `next` at 3.
  EXPECT_EQ(after.next, 3);
  EXPECT_EQ(after.id, 2u);
  auto closer = k.open(false);
  auto closed = dorn::smp::close_update(*closer, 2);
  ASSERT_TRUE(closed) << closed.error().text();
  EXPECT_FALSE(closed->open);
}

// The ways a restarted right half, a confirm, a close and the link itself can go, each from a fresh
// keyboard.
TEST(SmpKeyboardBluetooth, Knobs) {
  const Bytes image = make_image({.fill = 0x33});
  using Check = std::function<void(KeyboardLinks&, const Bytes& hash)>;
  // Writes, marks and restarts the right half with `knobs` set; what its route answers after `then`.
  auto restarted = [&](KeyboardLinks& k, const Knobs& knobs) {
    auto right = k.open(true);
    ASSERT_TRUE(dorn::smp::upload_image(*right, 0, image, {}));
    ASSERT_TRUE(dorn::smp::set_image_state(*right, *dorn::update::image_hash(image), false));
    k.board.right().set(knobs);
    ASSERT_TRUE(dorn::smp::reset_board(*right));
  };
  // Returns either the running hash in hex or the error text, so one EXPECT_EQ can check both
  // outcomes.
  auto running = [](KeyboardLinks& k) -> std::string {
    auto right = k.open(true);
    auto slots = dorn::smp::read_image_state(*right);
    return slots ? SmpBoard::to_hex(slots->front().hash) : slots.error().text();
  };
  struct Case {
    const char* name;
    Check check;
  };
  const Case cases[] = {
      {"back on its old image",
       [&](KeyboardLinks& k, const Bytes& hash) {
         // Captured before the restart, because the right half's running image is exactly what the
         // case is checking.
         const Bytes old = k.board.right().running_hash();
         restarted(k, {{"after_reset", "old"}});
         EXPECT_EQ(running(k), SmpBoard::to_hex(old));
         EXPECT_NE(old, hash);
       }},
      {"never back",
       [&](KeyboardLinks& k, const Bytes&) {
         restarted(k, {{"after_reset", "never"}});
         EXPECT_EQ(running(k), refusal(66, 9, "the right half could not be reached"));
         // After the wake, the right half answers again on a fresh link.
         k.board.right().wake();
         EXPECT_EQ(running(k), SmpBoard::to_hex(k.board.right().running_hash()));
       }},
      {"away for 5 s of the test clock",
       [&](KeyboardLinks& k, const Bytes& hash) {
         restarted(k, {{"away", {{"seconds", 5}}}});
         // At 4999 ms the half is still away; one more millisecond reaches the full 5 s and it
         // answers with the new image.
         k.clock.advance(std::chrono::milliseconds(4999));
         EXPECT_EQ(running(k), refusal(66, 9, "the right half could not be reached"));
         k.clock.advance(std::chrono::milliseconds(1));
         EXPECT_EQ(running(k), SmpBoard::to_hex(hash));
       }},
      {"confirms refused twice",
       [&](KeyboardLinks& k, const Bytes& hash) {
         // The first two confirms are refused with group 1, rc 24, and the third succeeds.
         restarted(k, {{"confirm_fail", 2}});
         auto right = k.open(true);
         for (int i = 0; i < 2; ++i) {
           auto refused = dorn::smp::set_image_state(*right, hash, true);
           ASSERT_FALSE(refused);
           EXPECT_EQ(refused.error().text(), refusal(1, 24, "image is not confirmable"));
         }
         EXPECT_TRUE(dorn::smp::set_image_state(*right, hash, true));
         EXPECT_EQ(k.board.right().state()["slots"][0]["confirmed"], true);
       }},
      {"left unreachable for two opens",
       [&](KeyboardLinks& k, const Bytes&) {
         // Only the next two connections are refused, so the third open succeeds.
         k.bluez.refuse_connections(k.keyboard.paths.device, 2);
         EXPECT_FALSE(k.open(false));
         EXPECT_FALSE(k.open(false));
         EXPECT_TRUE(k.open(false));
       }},
      {"session timed out, close leaving it open",
       [&](KeyboardLinks& k, const Bytes& hash) {
         auto left = k.open(false);
         // The simplest declaration that opens a session: every hash the same and an empty
         // version.
         const dorn::smp::DeclareRequest request{.lslot = hash, .lup = hash, .rslot = hash, .rup = hash, .ver = ""};
         ASSERT_TRUE(dorn::smp::declare_update(*left, request));
         // "expire" makes the next declaration fail as timed out; the one after that opens a new
         // session, whose id the close then uses.
         k.board.set({{"expire", true}});
         auto expired = dorn::smp::declare_update(*left, request);
         ASSERT_FALSE(expired);
         EXPECT_EQ(expired.error().text(), refusal(66, 14, "the update session timed out"));
         auto reopened = dorn::smp::declare_update(*left, request);
         ASSERT_TRUE(reopened);
         // "close_open" has the board answer the close while still reporting the session as open.
         k.board.set({{"close_open", true}});
         auto closed = dorn::smp::close_update(*left, reopened->id);
         ASSERT_TRUE(closed);
         EXPECT_TRUE(closed->open);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh keyboard per case, so knobs and sessions do not carry over between cases.
    KeyboardLinks k;
    c.check(k, *dorn::update::image_hash(image));
  }
}

// The board's Battery Services as a scan reads them.
TEST(SmpKeyboardBluetooth, BatteryLevels) {
  sim::BluezMock bluez;
  // The battery levels are given in the order keyboard, left, right, the same order as `Batteries`
  // below.
  sim::BluezUpdateBoard keyboard(bluez, {.batteries = {.keyboard = 70, .left = 29, .right = 30}});
  auto backend = dorn::ble::BluezBackend::open();
  ASSERT_TRUE(backend);
  auto boards = backend->scan();
  ASSERT_TRUE(boards) << boards.error().text();
  ASSERT_EQ(boards->size(), 1u);
  using dorn::ble::BatterySlot;
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_TRUE((boards->front().battery == dorn::ble::Batteries{BatterySlot::of(70), BatterySlot::of(29), BatterySlot::of(30)}));
  sim::set_battery_level(bluez, keyboard.paths.batteries.left, 55);
  boards = backend->scan();
  ASSERT_TRUE(boards);
  // Index 1 is the left half, so a rescan after changing it shows 55.
  EXPECT_TRUE(boards->front().battery[1] == BatterySlot::of(55));
}

TEST(SmpBoardBluetooth, AnswerForms) {
  // Each shared check runs on both link kinds, and every `ble` call starts a fresh bus.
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
    // Starting at 1024 with "silent_above" 400: chunks of 1024 and then 512 go unanswered, each
    // unanswered chunk halves the limit, and 256 is answered, so the limit stays at 256.
    client.request_limit = 1024;
    link.board().set({{"silent_above", 400}});
    // The short wait keeps the two unanswered chunks from each waiting out the default timeout.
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
    // "sha_ok" shows the whole image arrived intact despite the two chunks that went unanswered.
    EXPECT_EQ(link.board().records()["uploads"][0]["sha_ok"], true);
  }
}

}  // namespace
