// The wireless update's links to each half against the keyboard model on BlueZ's stand-in: the
// request size settled with the board, the link-open failures, a half's image state, and the end
// of the board's update session.
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ble_session_rig.h"
#include "dorn/smp/smp_error.h"
#include "dorn/smp/img.h"

namespace ble_session_test {
namespace {

using dorn::smp::SmpError;
using dorn::update::full_text;
using Knobs = nlohmann::json;

// One request-size scenario: the options given, the knobs on the board of the half under test, and
// the per-write and per-request sizes the link must settle on.
struct SizeCase {
  const char* name;
  Half half = Half::Left;
  // Each is copied into the rig option of the same name, unset ones included.
  std::optional<uint32_t> mtu, writes, chunk;
  Knobs knobs = Knobs::object();
  // The expected bytes per write; 244 unless the case sets an mtu.
  size_t per_write = 244;
  size_t request = 0;
  bool asks = true;                // the parameters request goes out
  std::vector<std::string> lines;  // log lines, whole
};

// With a fixed chunk, no parameters request is sent and the chunk is used even past several
// writes. Otherwise the board's buffer is used, capped at five writes by default: 4096 becomes 5 ×
// 244 = 1220, while writes = 20 allows the full 4096. writes = 0 counts as one write, giving 244,
// and an mtu of 100 gives 5 × 100 = 500.
TEST(BleLink, SettlesTheRequestSize) {
  const SizeCase cases[] = {
      {.name = "a fixed chunk above the header's reach",
       .chunk = 100000,
       .request = 65543,
       .asks = false,
       .lines = {"4 dorn_update::ble connected, 244 bytes per write, 65543 per request"}},
      {.name = "a fixed chunk is not capped by the writes", .chunk = 3000, .request = 3000, .asks = false},
      {.name = "an 8-byte buffer is not believed",
       .knobs = {{"buf_size", 8}},
       .request = 244,
       .lines = {"2 dorn_smp::client the board claims a 8-byte buffer; keeping 244"}},
      {.name = "a 9-byte buffer is",
       .knobs = {{"buf_size", 9}},
       .request = 9,
       .lines = {"3 dorn_smp::client the board reassembles 9 bytes (4 buffers); 9 per request, 244 per write"}},
      {.name = "4096 bytes, capped at five writes",
       .knobs = {{"buf_size", 4096}},
       .request = 1220,
       .lines = {"3 dorn_smp::client the board reassembles 4096 bytes (4 buffers); 4096 per request, 244 per write",
                 "3 dorn_update::ble board reports 4096 per request; using 1220 (5 writes) — pass --chunk or --writes "
                 "to override"}},
      {.name = "4096 bytes, twenty writes", .writes = 20, .knobs = {{"buf_size", 4096}}, .request = 4096},
      {.name = "no writes at all count as one", .writes = 0, .knobs = {{"buf_size", 4096}}, .request = 244},
      {.name = "bytes per write given", .mtu = 100, .per_write = 100, .request = 500},
      {.name = "no buffer count: no buffers",
       .knobs = {{"buf_count", nullptr}},
       .request = 244,
       .lines = {"4 dorn_smp::client an mcumgr-parameters reply with no sizes in it",
                 "3 dorn_smp::client the board does not report its buffers; one request per write (244)"}},
      {.name = "parameters refused",
       .knobs = {{"error", {{"group", 0}, {"id", 6}, {"form", "rc"}, {"rc", 8}}}},
       .request = 244,
       .lines = {"4 dorn_smp::client no mcumgr parameters on this board: command not supported (rc 8)",
                 "3 dorn_smp::client the board does not report its buffers; one request per write (244)"}},
      {.name = "parameters unreadable",
       .knobs = {{"op5", true}},
       .request = 244,
       .lines = {"2 dorn_smp::client could not ask the board about its buffers (5 is not an SMP op); keeping 244 per "
                 "request"}},
      {.name = "the right half's own buffers", .half = Half::Right, .request = 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BleSessionRig rig;
    rig.options.mtu = c.mtu;
    rig.options.writes = c.writes;
    rig.options.chunk = c.chunk;
    // Knobs go only to the half under test; the other half must see no commands at all.
    rig.side(c.half).set(c.knobs);
    auto client = dorn::update::open_smp_link(rig.options, c.half);
    ASSERT_TRUE(client) << full_text(client.error());
    EXPECT_EQ(client->mtu, c.per_write);
    EXPECT_EQ(client->request_limit, c.request);
    using Commands = std::vector<std::pair<int, int>>;
    // Group 0, id 6 is the parameters request every case without a fixed chunk expects, sent once.
    const Commands asked = c.asks ? Commands{{0, 6}} : Commands{};
    EXPECT_EQ(rig.commands(c.half), asked);
    EXPECT_TRUE(rig.commands(c.half == Half::Left ? Half::Right : Half::Left).empty());
    // Each listed line must appear exactly once, compared whole with its level digit and module.
    for (const auto& line : c.lines) EXPECT_EQ(sim::LogCapture::get().count_line(line), 1u) << line;
    // The link works at the size it settled on.
    Knobs cleared = Knobs::object();
    for (const auto& [k, v] : c.knobs.items())
      if (!k.starts_with("buf_")) cleared[k] = nullptr;
    rig.side(c.half).set(cleared);
    // A real exchange at the settled sizes must return the half's running hash.
    auto slots = dorn::smp::read_image_state(*client);
    ASSERT_TRUE(slots) << slots.error().text();
    EXPECT_EQ(slots->front().hash, rig.side(c.half).running_hash());
  }
}

// Each failure must start with the given text, naming the right half when that half was asked for,
// and keep an SmpError of the expected alternative in its chain.
TEST(BleLink, OpenFailuresNameTheHalf) {
  struct Case {
    const char* name;
    Half half;
    std::function<void(BleSessionRig&)> prepare;
    std::string text;
    // Picks the SmpError alternative the cause must be.
    std::function<bool(const SmpError&)> is;
  };
  const Case cases[] = {
      {"no board of that name", Half::Left, [](BleSessionRig& r) { r.options.query = "Nobody"; },
       "Could not reach the board over Bluetooth: no bonded Norvik board to talk to matching Nobody",
       [](const SmpError& e) { return e.is<SmpError::NoBoard>(); }},
      {"no board of that name, right half", Half::Right, [](BleSessionRig& r) { r.options.query = "Nobody"; },
       "Could not reach the right half over Bluetooth: no bonded Norvik board to talk to matching Nobody",
       [](const SmpError& e) { return e.is<SmpError::NoBoard>(); }},
      {"the board does not connect", Half::Right,
       [](BleSessionRig& r) { r.bluez.refuse_connections(r.keyboard.paths.device, 1); },
       "Could not reach the right half over Bluetooth: cannot connect to " + std::string("/org/bluez/hci0/dev_E4_1A_2C_3D_4E_61"),
       [](const SmpError& e) { return e.is<SmpError::Transport>(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BleSessionRig rig;
    c.prepare(rig);
    auto client = dorn::update::open_smp_link(rig.options, c.half);
    ASSERT_FALSE(client);
    // Only a prefix is compared, because a transport failure adds BlueZ's own reason after the
    // device path.
    EXPECT_TRUE(full_text(client.error()).starts_with(c.text)) << full_text(client.error());
    // Searches the error chain for an SmpError; a failure without one fails the case.
    const auto* cause = dorn::update::find_error<SmpError>(client.error());
    ASSERT_TRUE(cause);
    EXPECT_TRUE(c.is(*cause)) << cause->debug();
  }
}

// A read that is not quiet wraps its connection in a wait event named for its half; a quiet read
// emits nothing, including when it fails.
TEST(BleLink, ReadsAHalfsImageState) {
  using Events = std::vector<UpdateEvent>;
  struct Case {
    const char* name;
    Half half;
    bool quiet;
    Knobs knobs = Knobs::object();
    Events events;
    // Empty means the read must succeed; otherwise this is its full error text.
    std::string fails = {};
  };
  const Case cases[] = {
      {"left", Half::Left, false, {}, Events{ev::Wait{dorn::update::WaitKind::ConnectingLeft}, ev::WaitOver{}}},
      {"right", Half::Right, false, {}, Events{ev::Wait{dorn::update::WaitKind::ConnectingRight}, ev::WaitOver{}}},
      {"quiet", Half::Right, true, {}, Events{}},
      {"the read refused", Half::Right, false, {{"error", {{"group", 1}, {"id", 0}, {"form", "rc"}, {"rc", 5}}}},
       Events{ev::Wait{dorn::update::WaitKind::ConnectingRight}, ev::WaitOver{}},
       "Could not read the right half's image state: the board refused: no entry (group 1, rc 5)"},
      {"the right half away", Half::Right, true, {{"after_reset", "never"}}, Events{},
       "Could not read the right half's image state: the board refused: the right half could not be reached (group "
       "66, rc 9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BleSessionRig rig;
    rig.side(c.half).set(c.knobs);
    // A half set never to come back is restarted first, so it is away when the read is made.
    if (c.knobs.contains("after_reset")) rig.side(c.half).restart();
    auto slots = dorn::update::read_half_image_state(rig.run, c.half, c.quiet);
    EXPECT_EQ(rig.events, c.events);
    EXPECT_FALSE(rig.reporter.notice_showing);
    if (!c.fails.empty()) {
      ASSERT_FALSE(slots);
      EXPECT_EQ(full_text(slots.error()), c.fails);
      EXPECT_TRUE(dorn::update::find_error<SmpError>(slots.error()));
      continue;
    }
    ASSERT_TRUE(slots) << full_text(slots.error());
    // On the rig's default board each half holds one slot, active and running its current hash.
    ASSERT_EQ(slots->size(), 1u);
    EXPECT_EQ(slots->front().hash, rig.side(c.half).running_hash());
    EXPECT_TRUE(slots->front().active);
  }
}

// What a declaration's reply leaves out reads as the session's defaults: guarded, nothing declared.
TEST(BleLink, DeclarationReplyDefaults) {
  BleSessionRig rig;
  const Bytes left = mcuboot_image(2, 0, 1), right = mcuboot_image(2, 0, 2);
  const dorn::smp::DeclareRequest request{
      .lslot = hash_of(left), .lup = sha_of(left), .rslot = hash_of(right), .rup = sha_of(right), .ver = "2.0"};
  // The board has guard off but leaves guard and next out of its reply, so the true guard read
  // back comes from the reply's defaults, not from the board.
  rig.board.set({{"omit", {"guard", "next"}}, {"guard", false}});
  auto client = dorn::update::open_smp_link(rig.options, Half::Left);
  ASSERT_TRUE(client);
  auto reply = dorn::smp::declare_update(*client, request);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_TRUE(reply->guard);
  EXPECT_EQ(reply->next, 0);
  // The first declaration on a fresh rig gets id 1.
  EXPECT_EQ(reply->id, 1u);
}

// The close is sent only when the handle holds an id and no left restart has already ended the
// session. When it is sent, its body carries the handle's id. Failures are logged, not returned.
TEST(BleLink, ClosesTheSession) {
  struct Case {
    const char* name;
    bool declared = true;
    // Id 1 matches the first session a fresh rig declares.
    dorn::update::SessionHandle handle = {.id = 1};
    std::function<void(BleSessionRig&)> prepare = {};
    bool sends = true;   // the close request goes out
    // Whether a session should still be open afterwards; it only counts where one was declared.
    bool open_after = false;
    std::string line;
    bool line_starts = false;  // `line` is how the line begins
  };
  const Case cases[] = {
      {.name = "closed", .line = "4 dorn_update::ble update session 1 closed"},
      {.name = "no session", .declared = false, .handle = {}, .sends = false},
      {.name = "after the left restarted",
       .handle = {.id = 1, .right_restarted = true, .left_restarted = true},
       .sends = false,
       .open_after = true,
       .line = "4 dorn_update::ble the left restarted, so update session 1 is already gone"},
      {.name = "the board keeps it open",
       .prepare = [](BleSessionRig& r) { r.board.set({{"close_open", true}}); },
       .open_after = true,
       .line = "4 dorn_update::ble the board still reports a session open after the close"},
      {.name = "another session",
       .handle = {.id = 9},
       .open_after = true,
       .line = "4 dorn_update::ble could not close update session 9: the board refused: no update session is open "
               "(group 66, rc 11)"},
      {.name = "the board out of reach",
       .prepare = [](BleSessionRig& r) { r.bluez.refuse_connections(r.keyboard.paths.device, 1); },
       .sends = false,
       .open_after = true,
       .line = "4 dorn_update::ble could not close update session 1: Could not reach the board over Bluetooth: "
               "cannot connect to /org/bluez/hci0/dev_E4_1A_2C_3D_4E_61",
       .line_starts = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BleSessionRig rig;
    if (c.declared) {
      auto client = dorn::update::open_smp_link(rig.options, Half::Left);
      ASSERT_TRUE(client);
      // Filler hashes: only the session's existence matters here.
      ASSERT_TRUE(dorn::smp::declare_update(*client, {.lslot = Bytes(32, 1), .lup = Bytes(32, 2), .rslot = Bytes(32, 3),
                                                      .rup = Bytes(32, 4), .ver = "2.0"}));
    }
    if (c.prepare) c.prepare(rig);
    // Requests from setup are skipped by counting only from this point.
    const size_t before = rig.board.requests().size();
    sim::LogCapture::get().clear();
    dorn::update::close_update_session(rig.run, c.handle);
    const auto seen = rig.board.requests();
    bool sent = false;
    for (size_t i = before; i < seen.size(); ++i)
      if (seen[i]["group"] == 67 && seen[i]["id"] == 2) {
        sent = true;
        EXPECT_EQ(seen[i]["body"]["id"], *c.handle.id);
      }
    EXPECT_EQ(sent, c.sends);
    // A session remains only if the case expects it and one was declared; the no-session case
    // never declares one.
    EXPECT_EQ(!rig.board.state()["session"].is_null(), c.open_after && c.declared);
    if (!c.line.empty()) {
      auto& log = sim::LogCapture::get();
      // A line that ends in a transport detail is matched by its start only.
      EXPECT_EQ(c.line_starts ? log.count_starting(c.line) : log.count_line(c.line), 1u) << c.line;
    }
    EXPECT_FALSE(rig.reporter.notice_showing);
  }
}

}  // namespace
}  // namespace ble_session_test
