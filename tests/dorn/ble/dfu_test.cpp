// The STM32's firmware update over Bluetooth: the status replies, and the client against the DFU
// board model behind BlueZ's stand-in, on a clock that jumps over every wait the board leaves in vain.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include "dorn/ble/dfu/dfu_client.h"
#include "sim/bluez_dfu_board.h"
#include "sim/jump_clock.h"
#include "sim/log_capture.h"

namespace {

using namespace std::chrono_literals;
using namespace dorn::ble::dfu;
using Step = BootloaderStep::Kind;
using Phase = DfuTransfer::Phase;
using Bytes = std::vector<uint8_t>;

constexpr size_t kChunk = 244;  // the board's data socket: ATT MTU 247

// Makes a reproducible pseudo-random image: mt19937 is fully specified, so the same size and seed
// give the same bytes; each output is cut to its low byte.
Bytes image_of(size_t size, uint32_t seed = 7) {
  std::mt19937 gen(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// zlib's CRC-32 of the bytes, as Python computes it. The file's name is this run's own: the same
// test may run in other processes on the machine at the same time.
uint32_t python_crc32(const Bytes& bytes) {
  // mkstemp replaces the XXXXXX in place, so each run gets a file name of its own.
  std::string path = ::testing::TempDir() + "/dfu-image-XXXXXX";
  const int fd = ::mkstemp(path.data());
  // Any failure here returns 0, so the comparison with the board's CRC fails instead of the test
  // crashing, unless the image's CRC is itself 0.
  if (fd < 0) return 0;
  ::close(fd);
  // The descriptor is already closed; the file is written again by name through a binary stream.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  const std::string command =
      "/usr/bin/python3 -c 'import sys, zlib; print(zlib.crc32(open(sys.argv[1], \"rb\").read()))' " + path;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return 0;
  unsigned long crc = 0;
  // Output that is missing or cannot be parsed leaves crc at 0.
  if (std::fscanf(p, "%lu", &crc) != 1) crc = 0;
  ::pclose(p);
  // The temporary file is removed whether or not the read worked.
  std::remove(path.c_str());
  return static_cast<uint32_t>(crc);
}

// One BlueZ stand-in; each board added gets an address of its own, and the client is pointed at it.
// The clock waits for the board added last.
struct DfuRig {
  explicit DfuRig(std::chrono::milliseconds grace = 2s, bool short_waits_short = true)
      : clock(grace, short_waits_short) {
    // The clock may jump forward only when no board exists yet or the newest one is quiet. The
    // hook reads boards, so the destructor clears it before the members, boards first, are
    // destroyed.
    clock.quiet = [this] { return boards.empty() || boards.back()->quiet(); };
  }
  ~DfuRig() { clock.quiet = nullptr; }

  sim::DfuBoard& add(sim::DfuBoard::Knobs knobs = {}, sim::DfuBoardSpec spec = {}) {
    char address[18];
    // The last byte of the address is the board count plus one in hex, 01, 02 and so on, so each
    // board gets an address of its own; 18 bytes hold the 17 characters and the terminator.
    std::snprintf(address, sizeof address, "E4:1A:2C:3D:4F:%02X", static_cast<unsigned>(boards.size() + 1));
    spec.address = address;
    // Later boards go on the adapter made for the first one.
    if (!adapter.empty()) spec.adapter = adapter;
    auto paths = sim::add_dfu_board(bluez, spec);
    adapter = paths.adapter;
    addresses.push_back(address);
    bluez_paths.push_back(paths);
    // Boards sit behind unique_ptr so the reference returned stays valid when the vector grows.
    boards.push_back(std::make_unique<sim::DfuBoard>(bluez, paths, clock, knobs));
    return *boards.back();
  }
  // The client of the board added last.
  DfuClient connect() {
    // Connects to the newest address and throws on failure, so the test stops with the error's
    // text.
    auto c = DfuClient::connect(addresses.back(), clock);
    if (!c) throw std::runtime_error(c.error().text());
    return std::move(*c);
  }

  sim::BluezMock bluez;
  sim::JumpClock clock;
  std::string adapter;
  std::vector<std::string> addresses;
  std::vector<sim::DfuBoardPaths> bluez_paths;
  std::vector<std::unique_ptr<sim::DfuBoard>> boards;
};

// Collects every callback the client makes, in order; the lambdas capture this, so a Seen must
// outlive the call it is passed to.
struct Seen {
  std::vector<BootloaderStep> steps;
  std::vector<DfuTransfer> transfers;
  StepFn on_step() {
    return [this](const BootloaderStep& s) { steps.push_back(s); };
  }
  TransferFn on_transfer() {
    return [this](const DfuTransfer& t) { transfers.push_back(t); };
  }
};

TEST(DfuReply, Parses) {
  struct Case {
    Bytes bytes;
    DfuReply reply;
    std::string status_text, fault_text;
  };
  using S = DfuStatus;
  using F = DfuFault;
  // Byte 0 is the status and byte 1 the fault, with a missing fault reading as 0. Six or more
  // bytes give a detail from bytes 2 to 5, little-endian: 0x10 0x27 0 0 is 10000, and 1 0 0 1 is
  // 0x01000001 with the seventh byte ignored. Four or five bytes give no detail.
  const Case cases[] = {
      {{1}, {S::from_code(1), F::from_code(0), std::nullopt}, "ready", "no fault"},
      {{2, 5}, {S::from_code(2), F::from_code(5), std::nullopt}, "done", "the image failed its CRC check"},
      {{3, 1, 0xff, 0xff}, {S::from_code(3), F::from_code(1), std::nullopt}, "error",
       "the STM32's flash could not be erased"},
      {{4, 6, 1, 2, 3}, {S::from_code(4), F::from_code(6), std::nullopt}, "the STM32 is not in its bootloader",
       "the STM32 did not reach its bootloader"},
      {{1, 0, 0x10, 0x27, 0, 0}, {S::from_code(1), F::from_code(0), 10000}, "ready", "no fault"},
      {{0, 3, 1, 0, 0, 1, 0xee}, {S::from_code(0), F::from_code(3), 0x01000001}, "idle",
       "another update is in progress"},
      {{9}, {S::from_code(9), F::from_code(0), std::nullopt}, "a state this dorn does not know (9)", "no fault"},
      {{0, 200}, {S::from_code(0), F::from_code(200), std::nullopt}, "idle", "an unrecognised fault (200)"},
  };
  for (const auto& c : cases) {
    auto got = parse_dfu_reply(c.bytes);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.reply) << got->debug();
    EXPECT_EQ(got->status.text(), c.status_text);
    EXPECT_EQ(got->fault.text(), c.fault_text);
  }
  // An empty reply does not parse.
  EXPECT_FALSE(parse_dfu_reply(Bytes{}));
  // debug prints unknown codes with their numbers.
  EXPECT_EQ(parse_dfu_reply(Bytes{9, 200})->debug(), "DfuReply { status: Unknown(9), fault: Unknown(200), detail: None }");
}

TEST(DfuError, Texts) {
  // Each error kind has a text of its own; sizes and waits are printed in it, as 245761 is against
  // the limit 245760.
  const std::pair<DfuError, std::string> cases[] = {
      {DfuError::NoBoard{}, "no bonded Norvik board to talk to"},
      {DfuError::NoBoard{"desk"}, "no bonded Norvik board to talk to matching desk"},
      {DfuError::Ambiguous{{"A", "B"}}, "more than one board matches: A, B"},
      {DfuError::Refused{DfuStatus::from_code(3), DfuFault::from_code(5)},
       "the keyboard refused: the image failed its CRC check (status error)"},
      {DfuError::Timeout{"asking what the STM32 is doing", 10s},
       "the keyboard said nothing while asking what the STM32 is doing (10s)"},
      {DfuError::NotReady{30s}, "the STM32 did not reach its bootloader within 30s"},
      {DfuError::ImageTooLarge{245761}, "the image is too large (245761 bytes, maximum 245760)"},
      {DfuError::EmptyImage{}, "the image is empty"},
      {DfuError::ChunkTooSmall{0}, "0 bytes per write is not enough to carry an image"},
      {DfuError(dorn::ble::BleError(dorn::ble::BleError::NoAdapter{})), "no Bluetooth adapter"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
  EXPECT_EQ(DfuError(DfuError::Timeout{"x", 60s}).debug(), "Timeout { doing: \"x\", waited: 60s }");
  EXPECT_EQ(DfuError(DfuError::Refused{DfuStatus::from_code(3), DfuFault::from_code(3)}).debug(),
            "Refused { status: Error, fault: Locked }");
}

// Where the STM32 is when asked, and how it gets to its bootloader.
TEST(DfuClient, ReachesTheBootloader) {
  struct Case {
    const char* name;
    sim::DfuBoard::Knobs knobs;
    std::vector<BootloaderStep> steps;
    std::vector<Bytes> commands;
  };
  // Commands are recorded by their bytes: the first command, 3, is the STATUS and the second, 4,
  // is the REBOOT. In the third row, twelve more STATUS commands follow until the board arrives at
  // 12 s, with StillWaiting notes at 5 and 10.
  const Case cases[] = {
      {"already there", {}, {{Step::AlreadyInBootloader}}, {{3}}},
      {"there when REBOOT answers", {.in_bootloader = false}, {{Step::Rebooting}, {Step::Arrived, 0}}, {{3}, {4}}},
      {"there 12 s after the first STATUS",
       {.in_bootloader = false, .arrival = 12s},
       {{Step::Rebooting}, {Step::StillWaiting, 5}, {Step::StillWaiting, 10}, {Step::Arrived, 12}},
       {{3}, {4}, {3}, {3}, {3}, {3}, {3}, {3}, {3}, {3}, {3}, {3}, {3}, {3}}},
  };
  // One rig serves every row: each row adds a fresh board and connects to it, since connect picks
  // the newest.
  DfuRig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& board = rig.add(c.knobs);
    auto client = rig.connect();
    Seen run;
    auto done = client.ensure_bootloader(run.on_step());
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(run.steps, c.steps);
    EXPECT_EQ(board.stm32().commands(), c.commands);
    EXPECT_TRUE(board.stm32().in_bootloader());
  }
}

TEST(DfuClient, BootloaderFailures) {
  DfuRig rig;
  {
    SCOPED_TRACE("never there");
    rig.add({.in_bootloader = false, .arrival = std::nullopt});
    auto client = rig.connect();
    Seen run;
    // Elapsed time is taken on the jump clock, so the 30 s wait passes without real waiting.
    const auto started = rig.clock.now();
    auto done = client.ensure_bootloader(run.on_step());
    ASSERT_FALSE(done);
    const auto* not_ready = done.error().get<DfuError::NotReady>();
    ASSERT_NE(not_ready, nullptr) << done.error().debug();
    // The wait gives up within its 31st second: at least 30 s, less than 31.
    EXPECT_GE(not_ready->waited, 30s);
    EXPECT_LT(not_ready->waited, 31s);
    EXPECT_LE(rig.clock.now() - started, 31s);
    EXPECT_TRUE(done.error().text().starts_with("the STM32 did not reach its bootloader within 30")) << done.error().text();
    std::vector<uint64_t> notes;
    for (const auto& s : run.steps)
      if (s.kind == Step::StillWaiting) notes.push_back(s.seconds);
    // A StillWaiting note every 5 s, the last at 30.
    EXPECT_EQ(notes, (std::vector<uint64_t>{5, 10, 15, 20, 25, 30}));
  }
  {
    SCOPED_TRACE("locked");
    rig.add({.locked = true});
    auto client = rig.connect();
    Seen run;
    auto done = client.ensure_bootloader(run.on_step());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), "the keyboard refused: another update is in progress (status idle)");
    // The lock shows in the first STATUS answer, before any step is reported.
    EXPECT_TRUE(run.steps.empty());
  }
  struct Case {
    const char* name;
    sim::DfuBoard::Knobs knobs;
    std::vector<Bytes> answers;  // the commands' answers, in order, before the board's own
    std::string text;
    std::vector<BootloaderStep> steps;
    size_t commands;
  };
  // Status 4 with fault 0, then with fault 6; by the Parses test these read as "not in its
  // bootloader" and "did not reach its bootloader".
  const Bytes not_there = {4, 0, 0, 0, 0, 0}, could_not_enter = {4, 6, 0, 0, 0, 0};
  // In the last row, a REBOOT answered with fault 6 does not end the wait; the empty answer to the
  // next STATUS does, after three commands.
  const Case cases[] = {
      {"no bytes", {}, {{}}, "the keyboard answered with no bytes at all", {}, 1},
      {"STATUS unanswered", {.silent_command = 1}, {}, "the keyboard said nothing while asking what the STM32 is doing (10s)",
       {}, 1},
      {"REBOOT unanswered", {.in_bootloader = false, .silent_command = 2}, {},
       "the keyboard said nothing while rebooting the STM32 into its bootloader (10s)", {{Step::Rebooting}}, 2},
      {"a STATUS of the wait with no bytes", {.in_bootloader = false, .arrival = 12s}, {not_there, could_not_enter, {}},
       "the keyboard answered with no bytes at all", {{Step::Rebooting}}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& board = rig.add(c.knobs);
    // Scripted answers are used before the board's own; an empty list leaves every answer to the
    // board.
    board.stm32().script_commands(c.answers);
    auto client = rig.connect();
    Seen run;
    auto done = client.ensure_bootloader(run.on_step());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), c.text);
    EXPECT_EQ(run.steps, c.steps);
    EXPECT_EQ(board.stm32().commands().size(), c.commands);
  }
}

// Status reads while streaming come after every 8th chunk, and only while bytes remain.
TEST(DfuClient, WritesImages) {
  struct Case {
    size_t size;
    size_t stream_reads;
  };
  // With 244-byte chunks, 3 or 8 chunks need no read, since reads come after every 8th chunk only
  // while bytes remain, and 8 chunks plus one byte need one. The limit takes 1008 chunks, and its
  // reads come after chunks 8, 16 and so on up to 1000: 125 reads. After chunk 1008 nothing
  // remains.
  const Case cases[] = {{3 * kChunk, 0}, {8 * kChunk, 0}, {8 * kChunk + 1, 1}, {dorn::ble::dfu::kDfuImageLimit, 125}};
  DfuRig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto& board = rig.add();
    auto client = rig.connect();
    // The default board gives 244 bytes per write.
    EXPECT_EQ(client.chunk(), kChunk);
    Seen run;
    ASSERT_TRUE(client.ensure_bootloader(run.on_step()));
    const auto image = image_of(c.size, static_cast<uint32_t>(c.size));
    auto done = client.write_image(image, run.on_transfer());
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(board.stm32().image(), image);
    EXPECT_EQ(board.stm32().reads_while_streaming(), c.stream_reads);
    EXPECT_EQ(board.stm32().reads(), c.stream_reads);  // the check's answer came as a notification
    // One write per chunk, rounded up: 8 × 244 + 1 bytes take 9 writes.
    EXPECT_EQ(board.stm32().image_writes(), (c.size + kChunk - 1) / kChunk);
    ASSERT_GE(run.transfers.size(), 6u);
    const uint64_t n = c.size;
    // Progress opens with erasing from 0 to n, then writing at 0, and closes with writing at n,
    // resetting and complete. Each streaming read adds one Writing report in between, the first at
    // 8 chunks.
    EXPECT_EQ(std::vector(run.transfers.begin(), run.transfers.begin() + 3),
              (std::vector<DfuTransfer>{{Phase::Erasing, 0, n}, {Phase::Erasing, n, n}, {Phase::Writing, 0, n}}));
    EXPECT_EQ(std::vector(run.transfers.end() - 3, run.transfers.end()),
              (std::vector<DfuTransfer>{{Phase::Writing, n, n}, {Phase::Resetting}, {Phase::Complete}}));
    EXPECT_EQ(run.transfers.size(), 6 + c.stream_reads);
    if (c.stream_reads) {
      EXPECT_EQ(run.transfers[3], (DfuTransfer{Phase::Writing, 8 * kChunk, n}));
    }
  }
  // The last image's CRC-32 as announced, computed by the board's own table and by zlib in Python.
  const auto image = image_of(dorn::ble::dfu::kDfuImageLimit, static_cast<uint32_t>(dorn::ble::dfu::kDfuImageLimit));
  // Python's zlib is the outside reference that the board's announced CRC, the board's table and
  // dfu_crc32 must all equal.
  const uint32_t oracle = python_crc32(image);
  EXPECT_EQ(rig.boards.back()->stm32().announced_crc(), oracle);
  EXPECT_EQ(sim::board_crc32(image), oracle);
  EXPECT_EQ(dfu_crc32(image), oracle);
}

TEST(DfuClient, ImageFailures) {
  struct Case {
    const char* name;
    sim::DfuBoard::Knobs knobs;
    std::string text;
    size_t size = 3 * kChunk;
    std::vector<Bytes> reads;  // the status reads' values, in order, before the board's own
  };
  const Case cases[] = {
      {"START answered done", {.start_done = true},
       "the keyboard answered a start with done rather than being ready"},
      {"the data socket closes after the eighth chunk", {.drop_data_after = 8}, "write failed: Broken pipe", 9 * kChunk},
      {"the status read fails in the final check", {.silent_check = true, .failing_reads = true}, "cannot read STATUS"},
      {"the read after the eighth chunk refuses", {},
       "the keyboard refused: the write stopped part-way; the old firmware is erased (status error)", 9 * kChunk,
       {{3, 2, 0, 0, 0, 0}}},
      {"silence after the stream", {.silent_check = true},
       "the keyboard said nothing while waiting for the STM32 to check the image (60s)"},
      {"bad length", {.bad_length = true}, "the keyboard refused: the image is empty or too large (status error)"},
      {"check failed", {.verify = true}, "the keyboard refused: the image failed its CRC check (status error)"},
  };
  DfuRig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& board = rig.add(c.knobs);
    auto client = rig.connect();
    Seen run;
    ASSERT_TRUE(client.ensure_bootloader(run.on_step()));
    if (!c.reads.empty()) board.stm32().script_reads(c.reads);
    auto done = client.write_image(image_of(c.size), run.on_transfer());
    ASSERT_FALSE(done);
    std::string text = c.text;  // STATUS: the status characteristic's object path
    // Each board has its own status characteristic path, so the placeholder is replaced with the
    // newest board's.
    if (auto at = text.find("STATUS"); at != std::string::npos) text.replace(at, 6, rig.bluez_paths.back().status);
    EXPECT_EQ(done.error().text(), text);
    if (!c.reads.empty()) {
      EXPECT_EQ(board.stm32().image_writes(), 8u);  // nothing sent after the refusal
    }
    // A silent check waits 60 s with a read every 500 ms, 120 reads in all, unless the first read
    // fails.
    if (c.knobs.silent_check) {
      // One read after each silent half second, the first failing one ends it.
      EXPECT_EQ(board.stm32().reads(), c.knobs.failing_reads ? 1u : 120u);
    }
  }
  {
    SCOPED_TRACE("a direct read after half a second of silence");
    auto& board = rig.add({.silent_check = true});
    // The one scripted read answers status 2, done, so the silent check ends after the first
    // half-second read.
    board.stm32().script_reads({{2, 0}});
    auto client = rig.connect();
    Seen run;
    ASSERT_TRUE(client.ensure_bootloader(run.on_step()));
    auto done = client.write_image(image_of(3 * kChunk), run.on_transfer());
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(board.stm32().reads(), 1u);
    EXPECT_EQ(run.transfers.back(), (DfuTransfer{Phase::Complete}));
  }
}

// Nothing is sent for an image that cannot be written.
TEST(DfuClient, RefusesImagesUnsent) {
  DfuRig rig;
  auto& board = rig.add();
  auto client = rig.connect();
  Seen run;
  // One byte over the limit is refused before any command is sent.
  auto too_large = client.write_image(image_of(dorn::ble::dfu::kDfuImageLimit + 1), run.on_transfer());
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().text(), "the image is too large (245761 bytes, maximum 245760)");
  auto empty = client.write_image({}, run.on_transfer());
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is<DfuError::EmptyImage>());
  EXPECT_TRUE(run.transfers.empty());
  // Neither refusal sent a command or reported progress.
  EXPECT_TRUE(board.stm32().commands().empty());

  // This data MTU gives a chunk of 0, so write_image refuses before sending anything.
  auto& narrow = rig.add({}, {.data_mtu = 4});
  auto narrow_client = rig.connect();
  EXPECT_EQ(narrow_client.chunk(), 0u);
  auto too_small = narrow_client.write_image(image_of(10), run.on_transfer());
  ASSERT_FALSE(too_small);
  EXPECT_EQ(too_small.error().text(), "0 bytes per write is not enough to carry an image");
  EXPECT_TRUE(narrow.stm32().commands().empty());
}

// A START whose write reports a failure still counts when the board answers it.
TEST(DfuClient, StartWriteFailureLeftToTheAnswer) {
  auto& log = sim::LogCapture::get();
  log.clear();
  DfuRig rig;
  auto& board = rig.add();
  auto client = rig.connect();
  Seen run;
  ASSERT_TRUE(client.ensure_bootloader(run.on_step()));
  // The mock reports a Timeout error for writes to the command characteristic; the board still
  // answers the START.
  rig.bluez.configure(rig.bluez_paths.back().command, {{"write_error", sdbus::Variant(std::string("Timeout"))}});
  auto done = client.write_image(image_of(3 * kChunk), run.on_transfer());
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(board.stm32().image(), image_of(3 * kChunk));
  // The failed START write is logged once and the transfer carries on.
  EXPECT_EQ(log.count_starting("2 dorn_ble::dfu::client the START write did not come back cleanly (WriteValue failed: "), 1u);
}

// A late answer to an earlier command never answers the next one.
TEST(DfuClient, DropsStaleNotifications) {
  auto& log = sim::LogCapture::get();
  log.clear();
  DfuRig rig(300ms, false);
  auto& board = rig.add();
  auto client = rig.connect();
  // Two stale answers, status 3 with fault 1, are pushed before the first command; the client
  // drops both and takes the real answer, so the board counts as already in its bootloader.
  board.send_stale({{3, 1}, {3, 1}});
  Seen run;
  auto done = client.ensure_bootloader(run.on_step());
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(run.steps, (std::vector<BootloaderStep>{{Step::AlreadyInBootloader}}));
  EXPECT_EQ(log.count("dropping a notification left over from an earlier command: [3, 1]"), 2u);
}

TEST(DfuClient, ChoosesOneBondedBoard) {
  DfuRig rig;
  {
    // With no board at all, connect reports NoBoard.
    auto none = DfuClient::connect(std::nullopt, rig.clock);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "no bonded Norvik board to talk to");
  }
  // With only an unpaired board present, the failure comes from the BLE layer as not bonded.
  rig.add({}, {.name = "Pellion Desk", .paired = false});
  {
    auto unpaired = DfuClient::connect(std::nullopt, rig.clock);
    ASSERT_FALSE(unpaired);
    ASSERT_TRUE(unpaired.error().is<DfuError::Ble>()) << unpaired.error().debug();
    EXPECT_TRUE(unpaired.error().text().ends_with("is not bonded to this machine")) << unpaired.error().text();
  }
  rig.add({}, {.name = "Pellion Home"});
  rig.add({}, {.name = "Pellion Work"});
  // Two bonded boards and no name give Ambiguous, naming both.
  auto several = DfuClient::connect(std::nullopt, rig.clock);
  ASSERT_FALSE(several);
  ASSERT_TRUE(several.error().is<DfuError::Ambiguous>()) << several.error().debug();
  EXPECT_TRUE(several.error().text().starts_with("more than one board matches: ")) << several.error().text();
  EXPECT_NE(several.error().text().find("Pellion Home"), std::string::npos);
  EXPECT_NE(several.error().text().find("Pellion Work"), std::string::npos);
  // "work" matches only Pellion Work, though the case differs.
  auto named = DfuClient::connect("work", rig.clock);
  EXPECT_TRUE(named) << named.error().text();
}

}  // namespace
