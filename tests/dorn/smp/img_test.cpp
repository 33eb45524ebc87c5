// Image state, reset and the update session against a scripted board. The payloads in hex were
// made with Python's cbor2 (5.4.6): definite items with cbor2.dumps(value), a board's listings with a
// `default=` hook that writes 0xbf/0x9f, cbor2's encoding of each item, then 0xff (indefinite
// lengths, as a board writes them), each read back with cbor2.loads.
#include "dorn/smp/img.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "hex.h"
#include "scripted_link.h"
#include "sim/log_capture.h"

namespace dorn::smp {
namespace {

using namespace std::chrono_literals;
using testing::hex;
using testing::Reply;
using testing::Silence;
using ImgRig = testing::Rig<base::ManualClock>;

std::string hex_of(std::span<const uint8_t> bytes) { return fmt::format("{:02x}", fmt::join(bytes, "")); }

// The frames the board received, each as header and payload in hex.
std::vector<std::string> frames(const ImgRig& rig) {
  std::vector<std::string> out;
  for (const auto& f : rig.record.frames) out.push_back(hex_of(f.header) + " " + hex_of(f.payload));
  return out;
}

// Pieces of a board's listing {"images": [entry, ...], ...} with indefinite lengths.
const std::string kListingHead = "bf66696d61676573" "9f";  // {_ "images": [_
// {_ "image": 0, "slot": 0, "version": "1.2.0", "hash": h'a1b2c3d4', "bootable": true, "confirmed": true,
//  "active": true}
const std::string kEntry0 =
    "bf65696d6167650064736c6f74006776657273696f6e65312e322e30646861736844a1b2c3d468626f6f7461626c65f5"
    "69636f6e6669726d6564f566616374697665f5ff";
// {_ "image": 0, "slot": 1, then "version": "1.3.0", then the key "hash"
const std::string kEntry1Start = "bf65696d6167650064736c6f7401";
const std::string kVersion130 = "6776657273696f6e65312e332e30";
const std::string kHashKey = "6468617368";

const ImageSlot kSlot0{.version = "1.2.0", .hash = {0xa1, 0xb2, 0xc3, 0xd4}, .image = 0, .slot = 0,
                       .bootable = true, .confirmed = true, .active = true};
const ImageSlot kSlot1Cut{.version = "1.3.0", .image = 0, .slot = 1};

std::string outcome(const std::expected<std::vector<ImageSlot>, SmpError>& got) {
  if (!got) return got.error().text();
  std::vector<std::string> entries;
  for (const auto& s : *got)
    entries.push_back(fmt::format("{}/{}/{}/{}/[{}]", s.image ? fmt::to_string(*s.image) : "-", s.slot, s.version,
                                  hex_of(s.hash), fmt::join(s.flags(), " ")));
  return fmt::format("{}", fmt::join(entries, "; "));
}

TEST(ImageState, Listings) {
  struct Row {
    const char* name;
    std::string payload;
    std::string outcome;  // the slots as image/slot/version/hash/[flags], or the error's text
    bool mended = false;
  };
  const std::string kCut = kListingHead + kEntry0 + kEntry1Start;
  const std::vector<Row> rows = {
      {"two entries and another key",
       "bf66696d616765739fbf65696d6167650064736c6f74006776657273696f6e65312e322e30646861736844a1b2c3d468626f6f7461626c"
       "65f569636f6e6669726d6564f566616374697665f5ffbf65696d6167650064736c6f74016776657273696f6e65312e332e30646861"
       "7368440badf00d68626f6f7461626c65f56770656e64696e67f5697065726d616e656e74f4ffff6b73706c697453746174757300ff",
       "0/0/1.2.0/a1b2c3d4/[active confirmed bootable]; 0/1/1.3.0/0badf00d/[pending bootable]"},
      // {_ "images": [_ {_ "version": "2.0.0", "image": 4294967296, "pending": 1}, 7]}
      {"no slot, an image number past 32 bits, a flag that is no boolean, an entry that is no map",
       "bf66696d616765739fbf6776657273696f6e65322e302e3065696d6167651b00000001000000006770656e64696e6701ff07ffff",
       "-/0/2.0.0//[]; -/0///[]"},
      {"no images", "bf6b73706c697453746174757300ff", R"(no "images" array in the image state)"},
      {"images not an array", "bf66696d61676573bf64736c6f7400ffff", R"(no "images" array in the image state)"},
      {"not a map", "9f0102ff", R"(no "images" array in the image state)"},
      {"refused by the image group", "a163657272a26567726f75700162726302",
       "the board refused: no free slot (group 1, rc 2)"},
      {"refused with a plain rc", "a162726306", "the board refused: bad state (group 1, rc 6)"},
      // Cut short by the board right after a key, its open containers closed with breaks.
      {"cut after a key, three breaks", kCut + kVersion130 + kHashKey + "ffffff",
       "0/0/1.2.0/a1b2c3d4/[active confirmed bootable]; 0/1/1.3.0//[]", true},
      {"cut after the last key there is", kCut + "697065726d616e656e74" + "ffffff",
       "0/0/1.2.0/a1b2c3d4/[active confirmed bootable]; 0/1///[]", true},
      {"cut after the first key", kListingHead + "bf64736c6f74ffffff", "-/0///[]", true},
      {"cut after a key, too few breaks", kCut + kVersion130 + kHashKey + "ffff",
       "bad CBOR from the board: the item ends early", true},
      {"cut after a key, too many breaks", kCut + kVersion130 + kHashKey + "ffffffff",
       "bad CBOR from the board: 1 byte after the item", true},
      {"cut inside a value", kCut + "6776657273696f6e" + "65312e" + "ffffff",
       "bad CBOR from the board: the item ends early"},
      {"cut after a key no entry has", kCut + "6b73706c6974537461747573" + "ffffff",
       "bad CBOR from the board: a break outside an indefinite item"},
      {"cut without breaks", kCut + kVersion130 + kHashKey, "bad CBOR from the board: the item ends early"},
      {"breaks alone", "ffff", "bad CBOR from the board: a break outside an indefinite item"},
  };
  auto& log = sim::LogCapture::get();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log.clear();
    const auto payload = hex(row.payload);
    EXPECT_EQ(outcome(read_image_listing(payload)), row.outcome);
    const auto line = fmt::format("4 dorn_smp::img the board's listing was cut short at {} bytes; read what is there",
                                  payload.size());
    EXPECT_EQ(log.count_line(line), row.mended ? 1u : 0u);
  }
  // What a cut listing mends to.
  auto mended = read_image_listing(hex(kCut + kVersion130 + kHashKey + "ffffff"));
  ASSERT_TRUE(mended) << mended.error().text();
  EXPECT_EQ(*mended, (std::vector<ImageSlot>{kSlot0, kSlot1Cut}));
}

// Every prefix of a listing and of a session reply short of the whole is an error; a cut listing
// that ends nowhere near a key is no CBOR item, not a listing mended or read in part.
TEST(SmpReplies, EveryTruncation) {
  const auto listing = hex(kListingHead + kEntry0 + kEntry1Start + kVersion130 + kHashKey + "440badf00dffff" + "ff");
  for (size_t n = 0; n <= listing.size(); ++n) {
    auto got = read_image_listing(std::span(listing).first(n));
    ASSERT_EQ(got.has_value(), n == listing.size()) << n;
    if (!got) {
      EXPECT_TRUE(got.error().is<SmpError::Cbor>()) << n << ": " << got.error().text();
    }
  }
  const auto reply = hex("a36376657265312e342e30646e65787402656775617264f4");  // {"ver": "1.4.0", "next": 2, "guard": false}
  for (size_t n = 0; n <= reply.size(); ++n) {
    auto got = read_declare_reply(std::span(reply).first(n));
    EXPECT_EQ(got.has_value(), n == reply.size()) << n;
    if (!got) {
      EXPECT_FALSE(got.error().text().empty()) << n;
    }
  }
}

TEST(ImageState, FlagWordsInOrder) {
  EXPECT_EQ(ImageSlot{}.flags(), std::vector<std::string_view>{});
  const ImageSlot all{.bootable = true, .pending = true, .confirmed = true, .active = true, .permanent = true};
  EXPECT_EQ(all.flags(), (std::vector<std::string_view>{"active", "confirmed", "pending", "permanent", "bootable"}));
}

// Each command's request as the board receives it, and what its reply or silence gives.
TEST(SmpCommands, RequestsAndReplies) {
  const auto listing = hex(kListingHead + kEntry0 + "ff" + "ff");
  const std::vector<uint8_t> hash = {0x0b, 0xad, 0xf0, 0x0d};
  struct Row {
    const char* name;
    std::function<std::string(SmpClient&)> command;  // the outcome as text
    std::deque<testing::Step> board;
    std::string frame;    // header and payload, in hex
    std::string outcome;  // "ok" and what was read, or the error's text
  };
  const auto ok_or = [](const std::expected<void, SmpError>& r) { return r ? std::string("ok") : r.error().text(); };
  const std::vector<Row> rows = {
      {"read the image state", [](SmpClient& c) { return outcome(read_image_state(c)); }, {Reply{listing}},
       "0800000100010000 a0", "0/0/1.2.0/a1b2c3d4/[active confirmed bootable]"},
      // {"hash": h'0badf00d', "confirm": false}
      {"mark for test", [&](SmpClient& c) { return outcome(set_image_state(c, hash, false)); }, {Reply{listing}},
       "0a00001400010000 a26468617368440badf00d67636f6e6669726df4",
       "0/0/1.2.0/a1b2c3d4/[active confirmed bootable]"},
      {"confirm", [&](SmpClient& c) { return outcome(set_image_state(c, hash, true)); },
       {Reply{hex("a163657272a26567726f7570016272631818")}},  // {"err": {"group": 1, "rc": 24}}
       "0a00001400010000 a26468617368440badf00d67636f6e6669726df5",
       "the board refused: image is not confirmable (group 1, rc 24)"},
      {"reset answered", [&](SmpClient& c) { return ok_or(reset_board(c)); }, {Reply{hex("a0")}},
       "0a00000100000005 a0", "ok"},
      {"reset refused", [&](SmpClient& c) { return ok_or(reset_board(c)); }, {Reply{hex("a16272630a")}},  // {"rc": 10}
       "0a00000100000005 a0", "the board refused: busy (group 0, rc 10)"},
      {"reset on a closed link", [&](SmpClient& c) { return ok_or(reset_board(c)); }, {LinkError(LinkError::Closed{})},
       "0a00000100000005 a0", "the link is closed"},
      {"reset unanswered", [&](SmpClient& c) { return ok_or(reset_board(c)); }, {Silence{}}, "0a00000100000005 a0",
       "ok"},
      // {"lslot": h'01', "lup": h'02', "rslot": h'03', "rup": h'04', "ver": "1.4.0"} (+ "redo": true)
      {"declare",
       [](SmpClient& c) {
         auto r = declare_update(c, {.lslot = {1}, .lup = {2}, .rslot = {3}, .rup = {4}, .ver = "1.4.0"});
         return r ? fmt::format("id {}", r->id) : r.error().text();
       },
       {Reply{hex("a162696407")}},
       "0a00002700430000 a5656c736c6f744101636c757041026572736c6f7441036372757041046376657265312e342e30", "id 7"},
      {"declare again, both halves",
       [](SmpClient& c) {
         auto r = declare_update(c, {.lslot = {1}, .lup = {2}, .rslot = {3}, .rup = {4}, .ver = "1.4.0", .redo = true});
         return r ? fmt::format("id {}", r->id) : r.error().text();
       },
       {Reply{hex("a163657272a162726305")}},  // {"err": {"rc": 5}}
       "0a00002d00430000 a6656c736c6f744101636c757041026572736c6f7441036372757041046376657265312e342e30647265646ff5",
       "the board refused: another update is already running on this keyboard (group 66, rc 5)"},
      {"close",
       [](SmpClient& c) {
         auto r = close_update(c, 7);
         return r ? fmt::format("open {}", r->open) : r.error().text();
       },
       {Reply{hex("a162726306")}},  // {"rc": 6}
       "0a00000500430002 a162696407", "the board refused: another program is already updating the right half (group 66, rc 6)"},
  };
  auto& log = sim::LogCapture::get();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log.clear();
    ImgRig rig(64, row.board);
    const auto start = rig.clock.now();
    EXPECT_EQ(row.command(rig.client), row.outcome);
    EXPECT_EQ(frames(rig), std::vector<std::string>{row.frame});
    const bool silent = std::holds_alternative<Silence>(row.board.front());
    // An unanswered reset succeeds once the client's whole time-out has passed.
    EXPECT_EQ(rig.clock.now() - start, silent ? std::chrono::nanoseconds(15s) : std::chrono::nanoseconds(0));
    EXPECT_EQ(log.count_line("3 dorn_smp::client no reply to the reset; the board rebooted first"), silent ? 1u : 0u);
  }
}

TEST(DeclareReply, FieldsAndDefaults) {
  struct Row {
    const char* name;
    std::string payload;
    DeclareReply want;
  };
  const std::vector<Row> rows = {
      // {"ver": "1.4.0", "lhash": h'aabb', "rtag": h'cc', "next": 2, "id": 7, "ttl": 600, "open": true,
      //  "ldone": true, "rdone": false, "rseen": true, "guard": false}
      {"every key",
       "ab6376657265312e342e30656c6861736842aabb647274616741cc646e65787402626964076374746c190258646f70656ef5656c646f6e"
       "65f56572646f6e65f465727365656ef5656775617264f4",
       {.ver = "1.4.0", .lhash = {0xaa, 0xbb}, .rtag = std::vector<uint8_t>{0xcc}, .next = 2, .next_raw = 2, .id = 7,
        .ttl = 600, .open = true, .ldone = true, .rdone = false, .rseen = true, .guard = false}},
      {"no keys", "a0", {}},
      {"next 7", "a1646e65787407", {.next = 4, .next_raw = 7}},
      {"next 3", "a1646e65787403", {.next = 3, .next_raw = 3}},
      {"next 2^32-1", "a1646e6578741affffffff", {.next = 4, .next_raw = 0xffffffff}},
      {"next 2^32", "a1646e6578741b0000000100000000", {.next = 0, .next_raw = 0}},
      {"next -1", "a1646e65787420", {.next = 0, .next_raw = 0xffffffff}},
      {"next a text", "a1646e6578746178", {}},
      // {"rtag": "cc", "id": 4294967296, "ttl": -1, "open": 1, "guard": null, "ver": b"1"}
      {"values of other types", "a664727461676263636269641b00000001000000006374746c20646f70656e01656775617264f6637665724131",
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = read_declare_reply(hex(row.payload));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, row.want);
  }
  EXPECT_FALSE(DeclareReply{}.rtag);
  EXPECT_TRUE(DeclareReply{}.guard);
  EXPECT_EQ(read_declare_reply(hex("a1646e657874")).error().text(), "bad CBOR from the board: the item ends early");
}

}  // namespace
}  // namespace dorn::smp
