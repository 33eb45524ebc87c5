// The upload against a scripted board, on a clock where the pauses take no real time. The replies
// and the first request in hex were made with Python's cbor2 (5.4.6), cbor2.dumps({"off": n}) and
// so on; the SHA-256 inside the first request with Python's hashlib.
#include <sys/mman.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dorn/smp/img.h"
#include "hex.h"
#include "scripted_link.h"
#include "sim/log_capture.h"
#include "sim/virtual_clock.h"

namespace dorn::smp {
namespace {

using namespace std::chrono_literals;
using testing::hex;
using testing::Reply;
using testing::Silence;
using testing::Step;
using UploadRig = testing::Rig<sim::VirtualClock>;

// cbor2.dumps({"off": n}), and replies that carry no usable offset.
Step off(uint64_t n) {
  static const std::map<uint64_t, std::string> kReplies = {
      {0, "a1636f666600"},         {10, "a1636f66660a"},         {20, "a1636f666614"},
      {55, "a1636f66661837"},      {161, "a1636f666618a1"},      {183, "a1636f666618b7"},
      {267, "a1636f666619010b"},   {300, "a1636f666619012c"},    {301, "a1636f666619012d"},
  };
  return Reply{hex(kReplies.at(n))};
}
const Step kNoOff = Reply{hex("a0")};                                  // {}
const Step kNegativeOff = Reply{hex("a1636f666620")};                  // {"off": -1}
const Step kHugeOff = Reply{hex("a1636f66661b0000000100000000")};      // {"off": 4294967296}
const Step kTooLarge = Reply{hex("a163657272a26567726f75700162726309")};  // {"err": {"group": 1, "rc": 9}}

// bytes((i * 7) & 0xff for i in range(n))
std::vector<uint8_t> image_of(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7);
  return out;
}

// Sets (or unsets) an environment variable for one scope.
class EnvSetting {
 public:
  EnvSetting(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvSetting() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  EnvSetting(const EnvSetting&) = delete;
  EnvSetting& operator=(const EnvSetting&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// One upload on a fresh client; what the board saw and what the caller heard.
struct UploadRun {
  std::string outcome;  // "ok" or the error's text
  std::vector<uint64_t> offsets;       // "off" of each request
  std::vector<size_t> sizes;           // each request, header included
  std::vector<std::string> progress;   // "w{bytes}/{total}" or "complete"
  std::vector<std::chrono::nanoseconds> sent_at;  // since the start
  size_t limit_after = 0;
};

UploadRun upload(size_t length, size_t limit, size_t mtu, std::deque<Step> board) {
  UploadRig rig(mtu, std::move(board));
  rig.client.request_limit = limit;
  const auto start = rig.clock.now();
  UploadRun run;
  const auto image = image_of(length);
  auto got = upload_image(rig.client, 1, image, [&](const UploadProgress& p) {
    run.progress.push_back(p.phase == UploadProgress::Phase::Complete ? "complete"
                                                                      : fmt::format("w{}/{}", p.bytes, p.total));
  });
  run.outcome = got ? "ok" : got.error().text();
  for (const auto& f : rig.record.frames) {
    EXPECT_EQ(fmt::format("{:02x}", fmt::join(std::span(f.header).first(2), "")), "0a00") << "a write";
    EXPECT_EQ(fmt::format("{:02x}", fmt::join(std::span(f.header).subspan(4, 2), "")), "0001") << "image group";
    EXPECT_EQ(f.header[7], 1) << "upload id";
    auto map = cbor::decode(f.payload);
    const auto* at = map ? map->find("off") : nullptr;
    run.offsets.push_back(at && at->get<uint64_t>() ? *at->get<uint64_t>() : ~uint64_t{0});
    run.sizes.push_back(f.header.size() + f.payload.size());
    run.sent_at.push_back(f.at - start);
  }
  run.limit_after = rig.client.request_limit;
  return run;
}

std::vector<std::string> writes(std::vector<uint64_t> bytes, uint64_t total, bool complete) {
  std::vector<std::string> out;
  for (auto b : bytes) out.push_back(fmt::format("w{}/{}", b, total));
  if (complete) out.push_back("complete");
  return out;
}

class Upload : public ::testing::Test {
 protected:
  EnvSetting pace_{"DORN_UPLOAD_PACE_MS", std::nullopt};
  EnvSetting limit_{"DORN_REQUEST_LIMIT", std::nullopt};
  sim::LogCapture& log_ = sim::LogCapture::get();
};

TEST_F(Upload, Protocol) {
  struct Row {
    const char* name;
    size_t length, limit, mtu;
    std::deque<Step> board;
    std::string outcome;
    std::vector<uint64_t> offsets;
    std::vector<size_t> sizes;          // empty: not checked
    std::vector<uint64_t> progress;     // the bytes of each Writing; Complete follows on success
    std::vector<std::string> logs;      // whole lines, each logged as often as it is listed
    size_t limit_after = 0;             // 0: unchanged
  };
  const char* kSkip = "3 dorn_smp::client the board already holds this image up to byte 300 of 300; skipping ahead from ";
  const std::vector<Row> rows = {
      // 300 bytes at 128 per request: the first request's keys leave 55 bytes of data, later ones 106.
      {"in order", 300, 128, 244, {off(55), off(161), off(267), off(300)}, "ok", {0, 55, 161, 267},
       {128, 128, 128, 56}, {0, 55, 161, 267, 300}, {}},
      {"the board holds it all", 300, 128, 244, {off(300)}, "ok", {0}, {128}, {0, 300},
       {std::string(kSkip) + "0"}},
      {"four replies in one place", 300, 128, 244, {off(0), off(0), off(0), off(0)},
       "the board stopped taking the image at offset 0", {0, 0, 0, 0}, {}, {0, 0, 0, 0}, {}},
      {"three in one place, then on", 300, 128, 244, {off(0), off(0), off(0), off(20), off(20), off(20), off(300)},
       "ok", {0, 0, 0, 0, 20, 20, 20}, {}, {0, 0, 0, 0, 20, 20, 20, 300},
       {"4 dorn_smp::img the device took 0 of 55 bytes at 0", "4 dorn_smp::img the device took 0 of 55 bytes at 0",
        "4 dorn_smp::img the device took 0 of 55 bytes at 0", "4 dorn_smp::img the device took 20 of 55 bytes at 0",
        "4 dorn_smp::img the device took 0 of 107 bytes at 20", "4 dorn_smp::img the device took 0 of 107 bytes at 20"}},
      {"sent back", 300, 128, 244, {off(55), off(10), off(300)}, "ok", {0, 55, 10}, {}, {0, 55, 10, 300},
       {"2 dorn_smp::img the device sent the upload back from 55 to 10", std::string(kSkip) + "10"}},
      {"no offset in the reply", 300, 128, 244, {kNoOff, off(300)}, "ok", {0, 55}, {}, {0, 55, 300},
       {"2 dorn_smp::img the device did not report an offset; assuming it took all 55 bytes"}},
      {"offsets that are none", 300, 128, 244, {kNegativeOff, kHugeOff, off(300)}, "ok", {0, 55, 161}, {},
       {0, 55, 161, 300},
       {"2 dorn_smp::img the device did not report an offset; assuming it took all 55 bytes",
        "2 dorn_smp::img the device did not report an offset; assuming it took all 106 bytes"}},
      {"past the end", 300, 128, 244, {off(301)}, "the board asked for offset 301 of a 300-byte image", {0}, {},
       {0}, {}},
      {"refused", 300, 128, 244, {kTooLarge}, "the board refused: image too large for the slot (group 1, rc 9)", {0},
       {}, {0}, {}},
      {"the link closes", 300, 128, 244, {LinkError(LinkError::Closed{})}, "the link is closed", {0}, {}, {0}, {}},
      // Unanswered requests halve the limit down to the link's size; one more there is final.
      {"silence down to the mtu", 2000, 512, 244, {Silence{}, Silence{}, Silence{}}, "no reply within 15s",
       {0, 0, 0}, {512, 256, 244}, {0},
       {"2 dorn_smp::client no reply to a 438-byte chunk in 15s; trying 256 bytes per request",
        "2 dorn_smp::client no reply to a 183-byte chunk in 15s; trying 244 bytes per request"},
       244},
      {"an answer at the smaller size", 300, 512, 244, {Silence{}, off(183), off(300)}, "ok", {0, 0, 183},
       {374, 256, 139}, {0, 183, 300},
       {"2 dorn_smp::client no reply to a 300-byte chunk in 15s; trying 256 bytes per request"}, 256},
      {"four retries at most", 2000, 4096, 20, {Silence{}, Silence{}, Silence{}, Silence{}, Silence{}},
       "no reply within 15s", {0, 0, 0, 0, 0}, {2074, 2048, 1024, 512, 256}, {0}, {}, 256},
      {"no byte of room", 300, 72, 244, {off(300)}, "72 bytes per request leaves no room for image data", {}, {},
       {0}, {}},
      {"one byte of room", 300, 73, 244, {off(300)}, "ok", {0}, {73}, {0, 300}, {std::string(kSkip) + "0"}},
      {"nothing to write", 0, 128, 244, {}, "the image is empty", {}, {}, {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log_.clear();
    const UploadRun run = upload(row.length, row.limit, row.mtu, row.board);
    EXPECT_EQ(run.outcome, row.outcome);
    EXPECT_EQ(run.offsets, row.offsets);
    if (!row.sizes.empty()) {
      EXPECT_EQ(run.sizes, row.sizes);
    }
    for (size_t size : run.sizes) EXPECT_LE(size, row.limit);
    EXPECT_EQ(run.progress, writes(row.progress, row.length, row.outcome == "ok"));
    for (const auto& line : row.logs)
      EXPECT_EQ(log_.count_line(line), static_cast<size_t>(std::ranges::count(row.logs, line))) << line;
    EXPECT_EQ(run.limit_after, row.limit_after ? row.limit_after : row.limit);
  }
}

// The first request names the image, its length and its SHA-256 before the data; later ones carry
// the offset and the data alone.
TEST_F(Upload, FirstRequestBytes) {
  UploadRig rig(244, {off(55), off(300)});
  rig.client.request_limit = 128;
  const auto image = image_of(300);
  ASSERT_TRUE(upload_image(rig.client, 1, image, {}));
  ASSERT_EQ(rig.record.frames.size(), 2u);
  // cbor2.dumps({"off": 0, "image": 1, "len": 300, "sha": hashlib.sha256(image).digest(), "data": image[:55]})
  EXPECT_EQ(rig.record.frames[0].header, hex("0a00 0078 0001 00 01"));
  EXPECT_EQ(rig.record.frames[0].payload,
            hex("a5636f66660065696d61676501636c656e19012c6373686158209a76b8af8f16f19d60de2b3999c22f9d10be4395c90ea3bf"
                "c5eb6cd6254243af6464617461583700070e151c232a31383f464d545b626970777e858c939aa1a8afb6bdc4cbd2d9e0e7eef5fc"
                "030a11181f262d343b424950575e656c737a"));
  // {"off": 55, "data": image[55:161]}: the keys in front of the data.
  const auto& second = rig.record.frames[1].payload;
  EXPECT_EQ(std::vector<uint8_t>(second.begin(), second.begin() + 14), hex("a2636f666618376464617461586a"));
  EXPECT_EQ(second.size(), 14u + 106u);
}

TEST_F(Upload, RequestLimitFromTheEnvironment) {
  struct Row {
    std::optional<std::string> value;
    size_t limit_after;
    std::string outcome;
  };
  const std::vector<Row> rows = {
      {"10", 64, "64 bytes per request leaves no room for image data"},
      {"1000", 512, "ok"},
      {"+300", 300, "ok"},
      {"abc", 512, "ok"},
      {"0", 512, "ok"},
      {"-300", 512, "ok"},
      {"+", 512, "ok"},
      {"", 512, "ok"},
      {" 300", 512, "ok"},
      {"++300", 512, "ok"},
      {"18446744073709551615", 512, "ok"},
      {"18446744073709551616", 512, "ok"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(*row.value);
    log_.clear();
    EnvSetting setting("DORN_REQUEST_LIMIT", row.value);
    const UploadRun run = upload(300, 512, 244, {off(300)});
    EXPECT_EQ(run.outcome, row.outcome);
    EXPECT_EQ(run.limit_after, row.limit_after);
    EXPECT_EQ(log_.count_starting("4 dorn_smp::client request limit capped"), row.limit_after == 512 ? 0u : 1u);
    if (row.limit_after != 512) {
      EXPECT_EQ(log_.count_line(fmt::format("4 dorn_smp::client request limit capped to {} bytes", row.limit_after)), 1u);
    }
  }
  {  // the floor raises a limit already below it
    EnvSetting setting("DORN_REQUEST_LIMIT", "10");
    EXPECT_EQ(upload(300, 50, 244, {}).limit_after, 64u);
  }
}

TEST_F(Upload, PacingFromTheEnvironment) {
  struct Row {
    std::string value;
    std::chrono::milliseconds pause;
  };
  const std::vector<Row> rows = {{"+25", 25ms}, {"25", 25ms}, {"-25", 0ms}, {"0", 0ms}, {"2.5", 0ms}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    log_.clear();
    EnvSetting setting("DORN_UPLOAD_PACE_MS", row.value);
    const UploadRun run = upload(300, 128, 244, {off(55), off(161), off(267), off(300)});
    ASSERT_EQ(run.outcome, "ok");
    // The board answers at once, so each request goes out one pause after the one before.
    std::vector<std::chrono::nanoseconds> want;
    for (int i = 0; i < 4; ++i) want.emplace_back(i * row.pause);
    EXPECT_EQ(run.sent_at, want);
    EXPECT_EQ(log_.count_line("4 dorn_smp::client pacing uploads by 25 ms"), row.pause.count() ? 1u : 0u);
  }
}

TEST_F(Upload, TooLargeToAnnounce) {
  // 4 GiB of address space that is never touched: the size is refused before any byte is read.
  const size_t size = size_t{1} << 32;
  void* area = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  UploadRig rig(244, {});
  auto got = upload_image(rig.client, 0, std::span(static_cast<const uint8_t*>(area), size), {});
  ::munmap(area, size);
  EXPECT_EQ(got ? "ok" : got.error().text(), "an image of 4294967296 bytes is too large to announce");
  EXPECT_TRUE(rig.record.frames.empty());
}

}  // namespace
}  // namespace dorn::smp
