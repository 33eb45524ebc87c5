// Preparing a flash from a file, through the dispatcher as the flash view calls it: every format
// the readers take, the refusals with their texts, the running states, the display names, and
// where a prepared bundle may go. Images come from dfu-suffix, bundles from make_fixtures.py.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "../dorn/core/fixtures.h"
#include "app/flash/flash.h"
#include "base/activity_log.h"
#include "flash_fixture.h"

namespace corvane {
namespace {

namespace fs = flash_state;
using testing::invoke;
using Bytes = std::vector<uint8_t>;

// Error replies are JSON strings, so expected texts are compared in this quoted form.
std::string quoted(const std::string& text) { return base::json::Json(text).dump(); }

// Each bench runs make_fixtures.py into a fresh temporary directory. The script writes the bundle
// fixtures and expect.json, which gives the image lengths the bundle rows are checked against.
struct FileBench {
  testing::FlashApp f;
  fixtures::TempDir dir;
  nlohmann::json expect;

  FileBench() {
    const std::string command = fmt::format("/usr/bin/python3 {} {}", MAKE_FIXTURES, dir.path.string());
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a constructor; a failed script
    // shows up as a failure, and the later reads then fail too.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    expect = nlohmann::json::parse(std::ifstream(dir.path / "expect.json"));
  }
  std::string path(const std::string& name) const { return dir / name; }
  // Returns the full path, so a row can create its file and name it in one expression.
  std::string put(const std::string& name, const Bytes& bytes) const {
    fixtures::write_file(path(name), bytes);
    return path(name);
  }
  std::string put(const std::string& name, std::string_view text) const {
    return put(name, Bytes(text.begin(), text.end()));
  }
  // A named pipe nobody writes to.
  std::string fifo(const std::string& name) const {
    // Opening this pipe for reading would wait for a writer; the row using it expects the refusal
    // "not a regular file".
    EXPECT_EQ(::mkfifo(path(name).c_str(), 0600), 0);
    return path(name);
  }
  // A file of `size` bytes that begins with `head` and holds nothing else (sparse).
  std::string sparse(const std::string& name, std::string_view head, uint64_t size) const {
    // resize_file extends the file with zeros and writes no data, so a file past
    // kFirmwareFileLimit costs nearly no disk.
    put(name, head);
    std::filesystem::resize_file(path(name), size);
    return path(name);
  }
  framework::Response prepare(const std::string& file) {
    return invoke(f.app, "flash_prepare_file", base::json::Json{{"path", file}}.dump()).get();
  }
};

// One Intel HEX data record of 4 bytes at address 0, then the end-of-file record; the descriptor
// reports 4 bytes.
constexpr std::string_view kHex = ":0400000001020304F2\n:00000001FF\n";

// The format comes from the contents, not the extension: looks.nrvb is read as Intel HEX and
// bundle.hex as a bundle.
TEST(FlashPrepareFile, EveryFormatRepliesItsDescriptorAndAnnouncesIt) {
  FileBench b;
  b.put("fw.hex", kHex);
  b.put("looks.nrvb", kHex);  // named like a bundle, read as an image
  b.put("single.dfu", fixtures::with_dfu_suffix(b.dir, Bytes(256, 0x11), 0x0483, 0xDF11));
  // Two DFU-suffixed images with different product ids, joined end to end, are read as one
  // EmberlokDual file of 100 + 200 = 300 bytes.
  Bytes dual = fixtures::with_dfu_suffix(b.dir, Bytes(100, 0x22), 0x2E8B, 0x0791);
  Bytes second = fixtures::with_dfu_suffix(b.dir, Bytes(200, 0x33), 0x2E8B, 0x1791);
  dual.insert(dual.end(), second.begin(), second.end());
  b.put("dual.dfu", dual);
  std::filesystem::copy_file(b.path("release.nrvb"), b.path("bundle.hex"));  // a bundle whatever its name
  const uint64_t left = b.expect["bundles"]["release.nrvb"]["left_length"];
  const uint64_t right = b.expect["bundles"]["release.nrvb"]["right_length"];
  // The bundle descriptor lists the right half before the left, and its bytes are the sum of both
  // lengths.
  auto bundle = [&](std::string_view name) {
    return fmt::format(R"({{"format":"Bundle","source":{{"File":{{"name":"{}"}}}},"targets":[)"
                       R"({{"name":"Right half v2.1.0+7","bytes":{}}},{{"name":"Left half v2.1.0+7","bytes":{}}}],)"
                       R"("bytes":{},"version":"release-7"}})",
                       name, right, left, left + right);
  };
  struct Row {
    std::string file;
    std::string descriptor;
  };
  const Row rows[] = {
      {"fw.hex", R"({"format":"IntelHex","source":{"File":{"name":"fw.hex"}},"targets":[],"bytes":4,"version":null})"},
      {"looks.nrvb", R"({"format":"IntelHex","source":{"File":{"name":"looks.nrvb"}},"targets":[],"bytes":4,"version":null})"},
      {"single.dfu", R"({"format":"DfuBinary","source":{"File":{"name":"single.dfu"}},)"
                     R"("targets":[{"name":"STM32 DFU","bytes":256}],"bytes":256,"version":null})"},
      {"dual.dfu", R"({"format":"EmberlokDual","source":{"File":{"name":"dual.dfu"}},"targets":)"
                   R"j([{"name":"Pellion (STM32)","bytes":100},{"name":"Pellion (GD32)","bytes":200}],)j"
                   R"("bytes":300,"version":null})"},
      {"release.nrvb", bundle("release.nrvb")},
      {"bundle.hex", bundle("bundle.hex")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    const auto seq = testing::last_seq();
    auto reply = b.prepare(b.path(r.file));
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.json, r.descriptor);
    auto states = b.f.heard->named("flash-state");
    ASSERT_FALSE(states.empty());
    // The announced state must begin with SelectingFirmware and the same descriptor; the comma
    // shows more fields follow.
    EXPECT_EQ(states.back().rfind(R"({"state":"SelectingFirmware","firmware":)" + r.descriptor + ",", 0), 0u)
        << states.back();
    EXPECT_TRUE(testing::entries_since(seq, "corvane::update").empty());
  }
  // One flash-state event per successful prepare, six in all.
  EXPECT_EQ(b.f.heard->named("flash-state").size(), std::size(rows));
  // The prepared bundle carries both images for the update.
  auto prepared = b.f.run().prepared_firmware();
  ASSERT_TRUE(prepared);
  auto* payload = std::get_if<PreparedFirmware::Bundle>(&prepared->payload);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->name, "release-7");
  EXPECT_EQ(payload->left_image.size(), left);
  EXPECT_EQ(payload->right_image.size(), right);
}

TEST(FlashPrepareFile, RefusedFilesReplyTheirErrorAndLogOnce) {
  FileBench b;
  // One byte over the limit is enough to be refused.
  const uint64_t over = kFirmwareFileLimit + 1;
  Bytes v2(60, 0);
  // The fifth byte is the version, 2. At 60 bytes the file is longer than the 8-byte one refused
  // as too short, and it is refused for its version.
  std::copy_n("NRVB\x02", 5, v2.begin());
  struct Row {
    std::string file;
    std::string reply;  // the text
  };
  const std::string too_large = base::IoError{EFBIG}.text();
  const std::string missing = base::IoError{ENOENT}.text();
  // Two sparse files over the limit get different texts: one whose head is empty is an IO error,
  // one that starts with "NRVB" is "Failed to read". other_key.nrvb is written by the fixture
  // script.
  const Row rows[] = {
      {b.path("missing.nrvb"), "IO error reading " + b.path("missing.nrvb") + ": " + missing},
      {b.put("nrv", "NRV"), "Invalid firmware: not a valid firmware file (no DFU suffix or Intel HEX header found)"},
      {b.put("garbage.nrvb", "no bundle here"),
       "Invalid firmware: not a valid firmware file (no DFU suffix or Intel HEX header found)"},
      {b.put("short.bin", Bytes{'N', 'R', 'V', 'B', 1, 0, 0, 0}),
       "Cannot read the bundle " + b.path("short.bin") + ": the file is too short to be a bundle (8 bytes)"},
      {b.put("v2.nrvb", v2), "Cannot read the bundle " + b.path("v2.nrvb") + ": unsupported bundle format version 2"},
      {b.path("other_key.nrvb"),
       "Cannot read the bundle " + b.path("other_key.nrvb") + ": the bundle's left image is signed with a different key"},
      {b.sparse("big.bin", "", over), "IO error reading " + b.path("big.bin") + ": " + too_large},
      {b.sparse("big.nrvb", "NRVB", over), "Failed to read " + b.path("big.nrvb") + ": " + too_large},
      {b.fifo("pipe.nrvb"), "IO error reading " + b.path("pipe.nrvb") + ": not a regular file"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    const auto seq = testing::last_seq();
    auto reply = b.prepare(r.file);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, quoted(r.reply));
    auto logged = testing::entries_since(seq, "corvane::update");
    // Every refusal logs exactly one warning, with a fixed message and the reply text as its
    // detail.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, base::LogLevel::Warn);
    EXPECT_EQ(logged[0].message, "Couldn't read that firmware file");
    EXPECT_EQ(logged[0].detail, r.reply);
  }
  // No refusal announces a state or leaves firmware prepared.
  EXPECT_TRUE(b.f.heard->named("flash-state").empty());
  EXPECT_FALSE(b.f.run().prepared_firmware());
}

// Flashing and Updating refuse a new file and keep their state. WaitingForBootloader accepts it
// and goes back to SelectingFirmware.
TEST(FlashPrepareFile, RunningStatesRefuseAndAWaitEnds) {
  const auto kb = testing::keyboard("usb:1", "1-2");
  struct Row {
    const char* name;
    FlashState state;
    bool accepted;
  };
  const Row rows[] = {
      {"Flashing", fs::Flashing{testing::bootloader("usb:2", "1-2"), {}}, false},
      {"Updating", fs::Updating{kb, {}}, false},
      {"WaitingForBootloader", fs::WaitingForBootloader{kb}, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh bench for each row, so neither state nor heard events carry over.
    FileBench b;
    // The state is set directly under the lock and sends no event, so the events counted
    // afterwards are only those of the prepare.
    b.f.run().inner.lock()->state = r.state;
    const auto seq = testing::last_seq();
    auto reply = b.prepare(b.path("release.nrvb"));
    EXPECT_EQ(reply.ok, r.accepted);
    EXPECT_TRUE(testing::entries_since(seq, "corvane::update").empty());
    const auto states = b.f.heard->named("flash-state");
    if (r.accepted) {
      ASSERT_EQ(states.size(), 1u);
      EXPECT_EQ(states[0].rfind(R"({"state":"SelectingFirmware",)", 0), 0u);
      EXPECT_TRUE(b.f.run().prepared_firmware());
    } else {
      EXPECT_EQ(reply.json, R"("A flash is already running.")");
      EXPECT_TRUE(states.empty());
      EXPECT_FALSE(b.f.run().prepared_firmware());
      // The states are compared through their JSON forms.
      EXPECT_EQ(base::json::to_json(b.f.run().inner.lock()->state), base::json::to_json(r.state));
    }
  }
}

// The display name is the last path component. Trailing slashes and "." components are dropped,
// while "/", "//", ".", ".." and paths that end in ".." come back whole. Each maximal invalid
// UTF-8 sequence becomes one U+FFFD.
TEST(FlashPrepareFile, DisplayNames) {
  struct Row {
    std::string path;
    std::string name;
  };
  const Row rows[] = {
      {"/home/u/fw.hex", "fw.hex"},
      {"fw.hex", "fw.hex"},
      {"/home/u/fw/", "fw"},
      {"/home/u/fw//", "fw"},
      {"/home/u/fw/.", "fw"},
      {"/home/u/fw/./", "fw"},
      {"/home/u/fw/././", "fw"},
      {"/", "/"},
      {"//", "//"},
      {".", "."},
      {"..", ".."},
      {"/home/u/..", "/home/u/.."},
      {"/home/u/../", "/home/u/../"},
      // One replacement per maximal invalid sequence: E2 82 is one, FF and FE are two.
      {"/home/u/fw\xE2\x82.hex", "fw\uFFFD.hex"},
      {"/home/u/\xFF\xFE.bin", "\uFFFD\uFFFD.bin"},
      {"/home/\xFF/", "\uFFFD"},
      {"/\xC3\xA9t\xC3\xA9.hex", "\xC3\xA9t\xC3\xA9.hex"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(firmware_file_name(r.path), r.name);
  }
  // A file whose name is not UTF-8 is still opened by its exact bytes.
  fixtures::TempDir dir;
  // E2 82 is an incomplete UTF-8 sequence. The file is opened by its raw bytes, and only the name
  // in the firmware source is replaced.
  const std::string odd = dir / "fw\xE2\x82.hex";
  fixtures::write_file(odd, Bytes(kHex.begin(), kHex.end()));
  auto prepared = read_firmware_file(odd);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(std::get<dorn::core::FirmwareSource::File>((*prepared)->info.source.value).name, "fw\uFFFD.hex");
}

TEST(FlashBundle, GoesOnlyToTheWirelessUpdate) {
  FileBench b;
  auto prepared = read_firmware_file(b.path("release.nrvb"));
  ASSERT_TRUE(prepared) << prepared.error();

  // The cable flash never writes a bundle through a bootloader.
  int reports = 0;
  // The callback counts progress reports; zero afterwards shows the bundle was refused before any
  // write began.
  auto cable = cable_flash(testing::bootloader("usb:2", "1-2"), **prepared, b.f.clock,
                           [&](const dorn::core::FlashProgress&) { ++reports; });
  ASSERT_FALSE(cable);
  EXPECT_EQ(cable.error(), (FlashFailure{FlashErrorKind::WrongFirmware,
                                         "A Wireless Pellion bundle is not written through the bootloader flash."}));
  EXPECT_EQ(reports, 0);

  // flash_start: another model refuses it and nothing changes; a Wireless Pellion takes it to the
  // wireless update, never to a wait for a bootloader.
  ASSERT_TRUE(prepare_firmware(b.f.app, *prepared));
  // The first keyboard has the default model; the second is a Wireless Pellion.
  b.f.add(testing::keyboard("usb:1", "1-2"));
  b.f.add(testing::keyboard("usb:3", "1-3", dorn::core::KeyboardModel::WirelessPellion));
  // Counting the events beforehand shows that the refusal below announces nothing.
  const auto events = b.f.heard->named("flash-state").size();
  auto other = flash_start(b.f.app, "usb:1", false);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "A .nrvb bundle only updates a Wireless Pellion.");
  EXPECT_EQ(b.f.heard->named("flash-state").size(), events);
  // The state stays SelectingFirmware, as prepare left it.
  EXPECT_TRUE(std::holds_alternative<fs::SelectingFirmware>(b.f.run().inner.lock()->state));

  (void)flash_start(b.f.app, "usb:3", false);
  const auto state = b.f.run().inner.lock()->state;
  EXPECT_FALSE(std::holds_alternative<fs::WaitingForBootloader>(state));
  EXPECT_FALSE(std::holds_alternative<fs::Flashing>(state));
}

}  // namespace
}  // namespace corvane
