// Picking a board: the service filters, the query, connected boards first, the labels, and the SMP
// user's errors.
#include <gtest/gtest.h>

#include "dorn/ble/select.h"
#include "dorn/ble/uuids.h"

namespace dorn::ble {
namespace {

// Builds a board for the cases. The same UUID list fills both uuids and services, so no
// expectation depends on which of the two fields a filter reads. Boards default to not connected
// and paired.
ScannedBoard scanned(std::string path, std::optional<std::string> name, std::vector<Uuid> uuids, bool connected = false,
                   bool paired = true) {
  ScannedBoard b;
  b.path = std::move(path);
  b.name = std::move(name);
  // The chained assignment moves the list into services, then copies services into uuids.
  b.uuids = b.services = std::move(uuids);
  b.connected = connected;
  b.paired = paired;
  return b;
}

// Flattens a BoardSelection into one string so a case can be checked with a single EXPECT_EQ.
// Found gives the path, NotBonded the label, and Several each label in brackets, in the order
// returned. Anything that is not Found, Nothing or NotBonded is read as Several, and std::get
// throws if it is not.
std::string describe(const BoardSelection& s) {
  if (auto* f = std::get_if<selection::Found>(&s)) return "Found " + f->board->path;
  if (std::holds_alternative<selection::Nothing>(s)) return "Nothing";
  if (auto* n = std::get_if<selection::NotBonded>(&s)) return "NotBonded " + n->label;
  std::string out = "Several";
  for (const auto& l : std::get<selection::Several>(s).labels) out += " [" + l + "]";
  return out;
}

// The two paths differ only in the last address byte, so the query "e4:1a:2c:3d:4e:60" can match
// kRight alone.
const std::string kLeft = "/org/bluez/hci0/dev_E4_1A_2C_3D_4E_5F";
const std::string kRight = "/org/bluez/hci0/dev_E4_1A_2C_3D_4E_60";

TEST(SelectBoards, Cases) {
  auto left = scanned(kLeft, "Pellion L", {kLiveService});
  auto right = scanned(kRight, "Pellion R", {kLiveService});
  struct Case {
    std::string name;
    std::vector<ScannedBoard> boards;
    std::optional<std::string> query;
    std::string expected;
  };
  // Copies a board and marks it connected, paired or not. Among two boards that both match
  // "pellion", the connected one is chosen alone. It comes back as Found when paired and as
  // NotBonded with its label when not, never as Several.
  auto connected = [](ScannedBoard b, bool paired) {
    b.connected = true;
    b.paired = paired;
    return b;
  };
  // A board with no name: in Several its label falls back to the bare path, and an empty query
  // skips it, so only the named board is found.
  auto nameless = scanned(kRight, std::nullopt, {kLiveService});
  auto smp_only = scanned(kRight, "Other", {kSmpService});
  const Case cases[] = {
      {"two by name", {left, right}, "pellion", "Several [Pellion L] [Pellion R]"},
      {"the connected one, paired", {connected(left, true), right}, "pellion", "Found " + kLeft},
      {"the connected one, unpaired", {connected(left, false), right}, "pellion", "NotBonded Pellion L"},
      {"path in upper case", {left, nameless}, [] {
         // Upper-cases kRight byte by byte. The cast to unsigned char keeps std::toupper defined
         // for bytes above 127.
         std::string q = kRight;
         for (auto& c : q) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return q;
       }(), "Found " + kRight},
      {"empty query: named boards only", {left, nameless}, "", "Found " + kLeft},
      {"no query: every accepted board", {left, nameless}, std::nullopt, "Several [Pellion L] [" + kRight + "]"},
      {"filtered out", {smp_only}, std::nullopt, "Nothing"},
      {"address, any case", {left, right}, "e4:1a:2c:3d:4e:60", "Found " + kRight},
      {"name in another script", {scanned(kLeft, "ПЕЛЛИОН", {kLiveService})}, "пеллион", "Found " + kLeft},
      {"no match", {left, right}, "quarrender", "Nothing"},
  };
  for (const auto& c : cases) {
    // Names the failing case. Every case runs with LiveFilter, so the SMP-only board is dropped
    // before matching and the result is Nothing.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(select_boards(c.boards, c.query, LiveFilter{})), c.expected);
  }
}

// All three filters accept the board service and the firmware update service. The remaining
// expectations show how they differ: the firmware filter rejects mcumgr, the SMP filter takes
// mcumgr and SMP but not live, and the live filter takes live but not SMP.
TEST(ServiceFilters, WhatEachAccepts) {
  const ScannedBoard wireless = scanned("/w", "W", {kBoardService});
  const ScannedBoard updater = scanned("/u", "U", {kFirmwareUpdateService});
  const ScannedBoard mcumgr = scanned("/m", "M", {kMcumgrService});
  const ScannedBoard live = scanned("/l", "L", {kLiveService});
  const ScannedBoard smp = scanned("/s", "S", {kSmpService});
  FirmwareUpdateFilter fw;
  SmpFilter smpf;
  LiveFilter livef;
  // The casts give the initializer list one element type, so one loop checks all three filters
  // through ServiceFilter.
  for (const ServiceFilter* f : {static_cast<const ServiceFilter*>(&fw), static_cast<const ServiceFilter*>(&smpf),
                                 static_cast<const ServiceFilter*>(&livef)}) {
    EXPECT_TRUE(f->matches(wireless));
    EXPECT_TRUE(f->matches(updater));
  }
  EXPECT_FALSE(fw.matches(mcumgr));
  EXPECT_TRUE(smpf.matches(mcumgr));
  EXPECT_TRUE(smpf.matches(smp));
  EXPECT_FALSE(smpf.matches(live));
  EXPECT_TRUE(livef.matches(live));
  EXPECT_FALSE(livef.matches(smp));
}

// The model comes from the modalias together with the board's service. The same product id reads
// "Wireless Pellion" for the board-service entry and "Pellion" for the firmware-update entry. With
// no name the path goes in parentheses, an unknown product leaves the bare path, and with no
// modalias the name stands alone.
TEST(BoardLabel, ModelNameAndPath) {
  auto wireless = scanned("/w", "Desk", {kBoardService});
  wireless.modalias = "usb:v2E8Bp1977";
  EXPECT_EQ(board_label(wireless), "Wireless Pellion Desk");
  auto pellion = scanned("/p", std::nullopt, {kFirmwareUpdateService});
  pellion.modalias = "usb:v2E8Bp1977d0001";
  EXPECT_EQ(board_label(pellion), "Pellion (/p)");
  auto unknown = scanned("/u", std::nullopt, {kFirmwareUpdateService});
  unknown.modalias = "usb:v1234p0001";
  EXPECT_EQ(board_label(unknown), "/u");
  EXPECT_EQ(board_label(scanned("/n", "Named", {kFirmwareUpdateService})), "Named");
}

// find_board turns a selection into SmpError. A single match returns the board; several matches
// give Ambiguous with their labels; no match gives NoBoard carrying the query; an unpaired match
// gives a Transport error whose text names the board.
TEST(FindBoard, SmpErrors) {
  auto a = scanned("/a", "Pellion L", {kSmpService});
  auto b = scanned("/b", "Pellion R", {kMcumgrService});
  auto found = find_board({a, b}, "pellion r");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, "/b");
  auto several = find_board({a, b}, std::nullopt);
  ASSERT_FALSE(several);
  ASSERT_TRUE(several.error().is<smp::SmpError::Ambiguous>());
  EXPECT_EQ(several.error().get<smp::SmpError::Ambiguous>()->labels, (std::vector<std::string>{"Pellion L", "Pellion R"}));
  auto none = find_board({a}, "quarrender");
  ASSERT_FALSE(none);
  ASSERT_TRUE(none.error().is<smp::SmpError::NoBoard>());
  EXPECT_EQ(none.error().get<smp::SmpError::NoBoard>()->query, "quarrender");
  auto unpaired = find_board({scanned("/c", "Pellion", {kSmpService}, false, false)}, std::nullopt);
  ASSERT_FALSE(unpaired);
  ASSERT_TRUE(unpaired.error().is<smp::SmpError::Transport>());
  EXPECT_EQ(unpaired.error().text(), "Pellion is not bonded to this machine");
}

}  // namespace
}  // namespace dorn::ble
