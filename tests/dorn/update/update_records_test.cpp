// Update errors and texts, MCUboot images and NRVB bundles, the restart checks' sentences and errors.
// The images and bundles come from make_fixtures.py, written from the published MCUboot layout and the
// bundle header, with hashlib as the oracle.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "dorn/update/bundle.h"
#include "dorn/update/errors.h"
#include "dorn/update/mcuboot.h"
#include "dorn/update/restart_checks.h"
#include "dorn/update/text.h"

namespace dorn::update {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Runs the make_fixtures.py script named by MAKE_FIXTURES once per suite into a temporary
// directory named with the process id, keeps the parsed expect.json for the tests to compare
// against, and removes the directory after the suite. file() does not check that the open
// succeeded, so a missing name reads as empty bytes.
class Fixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / fmt::format("corvane-update-fixtures-{}", ::getpid());
    std::string command = fmt::format("/usr/bin/python3 {} {}", MAKE_FIXTURES, dir_.string());
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // The JSON is read only after the script returned 0; nlohmann::json::parse throws if the file
    // is missing or malformed.
    std::ifstream in(dir_ / "expect.json");
    expect_ = nlohmann::json::parse(in);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static Bytes file(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  static inline fs::path dir_;
  static inline nlohmann::json expect_;
};

TEST_F(Fixtures, ImagesGiveTheirHashDigestAndVersion) {
  // Without this guard an empty "images" map would let the loop pass with nothing checked.
  ASSERT_FALSE(expect_["images"].empty());
  for (auto& [name, want] : expect_["images"].items()) {
    SCOPED_TRACE(name);
    Bytes image = file(name);
    auto hash = image_hash(image);
    // A null hash in the expectations means the image must give neither a hash nor digests; the
    // version is compared in every case.
    if (want["hash"].is_null()) {
      EXPECT_FALSE(hash);
      EXPECT_FALSE(image_digests(image));
    } else {
      ASSERT_TRUE(hash);
      EXPECT_EQ(base::hex_text(*hash), want["hash"].get<std::string>());
      auto digests = image_digests(image);
      ASSERT_TRUE(digests);
      // The digests' hash is compared with the first 64 hex characters, which are 32 bytes. For
      // the 48- and 64-byte hashes checked below it is therefore a prefix of the full hash, while
      // sha256 is a separate value from the generator.
      EXPECT_EQ(base::hex_text(digests->hash), want["hash"].get<std::string>().substr(0, 64));
      EXPECT_EQ(base::hex_text(digests->sha256), want["sha256"].get<std::string>());
    }
    EXPECT_EQ(image_version(image), want["version"].get<std::string>());
  }
  EXPECT_EQ(image_hash(file("sha384.bin"))->size(), 48u);
  EXPECT_EQ(image_hash(file("sha512.bin"))->size(), 64u);
}

TEST_F(Fixtures, ShortOrForeignImagesAreNone) {
  Bytes image = file("plain.bin");
  // At 31 bytes, image_hash and image_version read nothing.
  Bytes cut(image.begin(), image.begin() + 31);
  EXPECT_FALSE(image_hash(cut));
  EXPECT_FALSE(image_version(cut));
  Bytes foreign = image;
  // Flipping the low bit of the first byte is enough for both to refuse the image.
  foreign[0] ^= 1;
  EXPECT_FALSE(image_hash(foreign));
  EXPECT_FALSE(image_version(foreign));
  // Header and image sizes that point past the file, also near 2^32, read nothing.
  for (uint32_t size : {0xFFFFFFF0u, 0xFFFFFFFFu, uint32_t(image.size())}) {
    Bytes far = image;
    // Bytes 12 to 15 are overwritten with the size, least significant byte first; even the file's
    // own length gives no hash.
    far[12] = uint8_t(size), far[13] = uint8_t(size >> 8), far[14] = uint8_t(size >> 16), far[15] = uint8_t(size >> 24);
    EXPECT_FALSE(image_hash(far)) << size;
  }
}

TEST_F(Fixtures, BundlesFromTheGenerator) {
  auto release = read_bundle(file("release.nrvb"));
  ASSERT_TRUE(release) << release.error().text();
  auto& want = expect_["bundles"]["release.nrvb"];
  EXPECT_EQ(release->name, "release-7");
  EXPECT_EQ(release->left_length, want["left_length"].get<uint32_t>());
  EXPECT_EQ(release->right_length, want["right_length"].get<uint32_t>());
  EXPECT_EQ(release->left_offset, 72u);
  EXPECT_EQ(release->header_word, 0xBEEF);
  EXPECT_EQ(release->version, 1);
  EXPECT_EQ(image_version(release->left_image), "2.1.0+7");
  EXPECT_TRUE(image_digests(release->right_image));

  struct Case {
    const char* file;
    const char* error;  // empty: read
  };
  // An empty error means the bundle must read. first_marker.nrvb fails with the same key text as
  // other_key.nrvb, while short_marker.nrvb and not_mcuboot.nrvb read.
  for (auto [name, error] : std::initializer_list<Case>{
           {"keyed.nrvb", ""},
           {"other_key.nrvb", "the bundle's left image is signed with a different key"},
           {"first_marker.nrvb", "the bundle's left image is signed with a different key"},
           {"short_marker.nrvb", ""},
           {"not_mcuboot.nrvb", ""},
       }) {
    SCOPED_TRACE(name);
    auto bundle = read_bundle(file(name));
    if (*error) {
      ASSERT_FALSE(bundle);
      EXPECT_EQ(bundle.error().text(), error);
    } else {
      EXPECT_TRUE(bundle) << bundle.error().text();
    }
  }
  // The structured error behind that text keeps the half and both key values, the header's and the
  // image's.
  auto mismatch = read_bundle(file("other_key.nrvb")).error();
  auto& key = std::get<BundleError::KeyMismatch>(mismatch.value);
  EXPECT_EQ(key.half, Half::Left);
  EXPECT_EQ(key.header, 0x01020304u);
  EXPECT_EQ(key.image, 0xA1B2C3D4u);
}

// describe_bundle_images lists the right half before the left and names each with its image
// version when there is one. It totals the bytes, echoes the source as given, and turns the
// bundle's name into the version.
TEST_F(Fixtures, BundleDescriptions) {
  using core::FirmwareSource;
  struct Case {
    const char* file;
    FirmwareSource source;
    std::string json;
  };
  const auto& want = expect_["bundles"]["release.nrvb"];
  // Lengths are read as 64-bit, so the expected total left + right is summed without 32-bit wrap.
  const uint64_t left = want["left_length"], right = want["right_length"];
  const Case cases[] = {
      {"release.nrvb", FirmwareSource{FirmwareSource::File{"release.nrvb"}},
       fmt::format(R"({{"format":"Bundle","source":{{"File":{{"name":"release.nrvb"}}}},"targets":[)"
                   R"({{"name":"Right half v2.1.0+7","bytes":{}}},{{"name":"Left half v2.1.0+7","bytes":{}}}],)"
                   R"("bytes":{},"version":"release-7"}})",
                   right, left, left + right)},
      // A left image that is no MCUboot image has no version; an empty name is no version.
      {"not_mcuboot.nrvb", FirmwareSource{FirmwareSource::Radio{"2.1.0"}},
       fmt::format(R"({{"format":"Bundle","source":{{"Radio":{{"version":"2.1.0"}}}},"targets":[)"
                   R"({{"name":"Right half v2.1.0+7","bytes":{}}},{{"name":"Left half","bytes":10}}],)"
                   R"("bytes":{},"version":null}})",
                   right, right + 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto bundle = read_bundle(file(c.file));
    ASSERT_TRUE(bundle) << bundle.error().text();
    EXPECT_EQ(base::json::to_json(describe_bundle_images(*bundle, c.source)).dump(), c.json);
  }
  // An image of 31 bytes that starts with the magic is not named by a version either.
  Bundle cut = *read_bundle(file("release.nrvb"));
  // Only the right image is cut; describing needs no source, so a default one is passed.
  cut.right_image.resize(31);
  EXPECT_EQ(describe_bundle_images(cut, {}).targets[0].name, "Right half");
}

// A bundle header with the given fields and `images` appended after it.
Bytes header(uint16_t version, uint32_t lo, uint32_t ll, uint32_t ro, uint32_t rl, uint32_t key, Bytes name = {},
             Bytes images = {}) {
  // The header is 60 bytes: the four-byte magic, the version and a zero field of two bytes each,
  // five four-byte fields and a 32-byte name. An offset of 60 is therefore the first byte after
  // it.
  Bytes out{'N', 'R', 'V', 'B'};
  // Writes the low n bytes of v, least significant first.
  auto put = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(uint8_t(v >> (8 * i)));
  };
  put(version, 2), put(0, 2), put(lo, 4), put(ll, 4), put(ro, 4), put(rl, 4), put(key, 4);
  // Pads a short name with zeros, or cuts a long one, to exactly 32 bytes.
  name.resize(32);
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), images.begin(), images.end());
  return out;
}

// Each case passes every check before the one it breaks, so the expected text shows which check
// runs first.
TEST(Bundle, ChecksInOrder) {
  struct Case {
    const char* what;
    Bytes file;
    std::string error;
  };
  // Eight image bytes after the 60-byte header make a 68-byte file, with the images at offsets 60
  // to 67.
  Bytes two(8, 0xAA);
  Bytes long_name(32, 'n');
  // At 60 bytes "both empty" passes the length check, so 59 is refused as too short. The magic is
  // shown as four characters, with space and other unprintables as dots, then in hex. Both lengths
  // zero reports the left first, and 64 + 5 is 69, one past 68. 0xFFFFFFF0 + 0x20 exceeds 32 bits
  // yet is reported as truncated, and a zero key accepts whatever marker the image holds.
  std::vector<Case> cases{
      {"59 bytes", [] { Bytes b = header(1, 60, 1, 60, 1, 0); b.resize(59); return b; }(),
       "the file is too short to be a bundle (59 bytes)"},
      {"zip", [] { Bytes b = header(1, 0, 0, 0, 0, 0); b[0] = 0x50, b[1] = 0x4B, b[2] = 3, b[3] = 4; return b; }(),
       "not a .nrvb bundle: it starts PK.. (504b0304), not \"NRVB\""},
      {"space is not printable here", [] { Bytes b = header(1, 0, 0, 0, 0, 0); b[0] = ' ', b[1] = '!', b[2] = '~', b[3] = 0x7F; return b; }(),
       "not a .nrvb bundle: it starts .!~. (20217e7f), not \"NRVB\""},
      {"version 2", header(2, 60, 1, 60, 1, 0, {}, {1}), "unsupported bundle format version 2"},
      {"both empty", header(1, 60, 0, 60, 0, 0), "the bundle's left image is empty"},
      {"left overruns", header(1, 60, 9, 60, 0, 0, {}, two), "the bundle's left image is truncated"},
      {"right one past the end", header(1, 60, 8, 64, 5, 0, {}, two), "the bundle's right image is truncated"},
      {"offset near 2^32", header(1, 0xFFFFFFF0u, 0x20, 60, 1, 0, {}, two), "the bundle's left image is truncated"},
      {"right empty", header(1, 60, 8, 60, 0, 0, {}, two), "the bundle's right image is empty"},
      {"zero key takes any marker", header(1, 60, 8, 60, 8, 0, {}, {'N', 'R', 'V', 'K', 'E', 'Y', 'F', 'P'}), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bundle = read_bundle(c.file);
    if (c.error.empty()) {
      EXPECT_TRUE(bundle) << bundle.error().text();
    } else {
      ASSERT_FALSE(bundle);
      EXPECT_EQ(bundle.error().text(), c.error);
    }
  }
  // cases[6] is "right one past the end": the Overrun keeps the offset 64, the size 5 and the file
  // length 68.
  auto overrun = read_bundle(cases[6].file).error();
  auto& o = std::get<BundleError::Overrun>(overrun.value);
  EXPECT_EQ(o.half, Half::Right);
  EXPECT_EQ(o.offset, 64u);
  EXPECT_EQ(o.size, 5u);
  EXPECT_EQ(o.len, 68u);
}

TEST(Bundle, Names) {
  // The name ends at the first zero byte, the tab is dropped from the text, and the x after the
  // zero is not part of it.
  Bytes tabbed{'v', '2', '\t', '.', '1', 0, 'x'};
  EXPECT_EQ(read_bundle(header(1, 60, 1, 60, 1, 0, tabbed, {1}))->name, "v2.1");
  // A name filling all 32 bytes with no zero byte is kept whole.
  EXPECT_EQ(read_bundle(header(1, 60, 1, 60, 1, 0, Bytes(32, 'n'), {1}))->name, std::string(32, 'n'));
  EXPECT_EQ(read_bundle(header(1, 60, 1, 60, 1, 0, {}, {1}))->name, "");
}

TEST(UpdateErrors, ChainsAndMarkers) {
  using K = UpdateErrorKind::Tag;
  // With no marker, kind is Other, half is unset, and the text joins the context and the cause
  // with ": ".
  auto plain = context_error_static(error_from_message("timed out"), "Could not reach the board over Bluetooth");
  UpdateError e = update_error_from(plain);
  EXPECT_EQ(e.kind.tag, K::Other);
  EXPECT_FALSE(e.half);
  EXPECT_EQ(e.text(), "Could not reach the board over Bluetooth: timed out");

  auto bundle_error = read_bundle(Bytes(10, 0)).error();
  // The marker supplies the kind; its inner chain's context and bundle error make up the whole
  // message.
  auto marked = tagged_error({UpdateErrorKind{K::Bundle, {}}, std::nullopt,
                              context_error_value("Cannot read the bundle /tmp/x.nrvb", bundle_error)});
  e = update_error_from(marked);
  EXPECT_EQ(e.kind.tag, K::Bundle);
  EXPECT_FALSE(e.half);
  EXPECT_EQ(e.message, "Cannot read the bundle /tmp/x.nrvb: the file is too short to be a bundle (10 bytes)");

  auto inner = tagged_error({UpdateErrorKind{K::HalfGone, {}}, Half::Right, error_from_message("gone")});
  // Kind comes from the outer marker and half from the inner one, since the outer sets no half;
  // the context around them still reaches the message.
  e = update_error_from(context_error_static(
      tagged_error({UpdateErrorKind{K::RadioLinkDown, {}}, std::nullopt, inner}), "update failed"));
  EXPECT_EQ(e.kind.tag, K::RadioLinkDown);
  EXPECT_EQ(e.half, Half::Right);
  EXPECT_EQ(e.message, "update failed: gone");  // markers add no text

  auto low = tagged_error({UpdateErrorKind{K::LowBattery, {}}, Half::Right, error_from_message("battery at 3%")});
  // An outer marker with only a half overrides the inner half and leaves the inner kind.
  e = update_error_from(tagged_error({std::nullopt, Half::Left, low}));
  EXPECT_EQ(e.kind.tag, K::LowBattery);
  EXPECT_EQ(e.half, Half::Left);

  auto not_reverted = tagged_error({UpdateErrorKind{K::NotReverted, {Half::Left, Half::Right}}, std::nullopt,
                                    error_from_message("still on the new image")});
  e = update_error_from(not_reverted);
  EXPECT_EQ(e.kind.halves, (std::vector<Half>{Half::Left, Half::Right}));
  // debug() names the kind with its halves, shows the unset half as None, and quotes the message.
  EXPECT_EQ(e.debug(),
            "UpdateError { kind: NotReverted { halves: [Left, Right] }, half: None, message: \"still on the new image\" }");
  // Quotes inside the message come out backslash-escaped.
  EXPECT_EQ(tagged_debug({UpdateErrorKind{K::Cancelled, {}}, Half::Left, error_from_message("stop \"now\"")}),
            "Tagged { kind: Some(Cancelled), half: Some(Left), inner: \"stop \\\"now\\\"\" }");

  auto io = context_error("Failed to read /nope", base::IoError{2});
  EXPECT_EQ(update_error_from(io).message, "Failed to read /nope: " + base::IoError{2}.text());
}

// Every case uses the same chain, a cause under context, with an optional marker inside and
// outside the context. Whichever marker is outer decides any field both set, and the message is
// unchanged.
TEST(UpdateErrors, KindAndHalfFromTheMarkers) {
  using K = UpdateErrorKind::Tag;
  // The same two-link chain, with markers at either end.
  auto chain = [](std::optional<Tagged> outer, std::optional<Tagged> inner) {
    ErrorChain cause = error_from_message("link closed");
    // The comma operator sets the marker's inner chain first, so the marker wraps the cause rather
    // than an empty chain.
    if (inner) inner->inner = cause, cause = tagged_error(*inner);
    ErrorChain top = context_error_static(cause, "Could not read the right half");
    if (outer) outer->inner = top, top = tagged_error(*outer);
    return top;
  };
  auto kind = [](K k) { return std::optional<UpdateErrorKind>(UpdateErrorKind{k, {}}); };
  struct Case {
    const char* what;
    std::optional<Tagged> outer, inner;
    K kind;
    std::optional<Half> half;
  };
  const Case cases[] = {
      {"no marker", std::nullopt, std::nullopt, K::Other, std::nullopt},
      {"outer half, inner kind", Tagged{std::nullopt, Half::Right, {}}, Tagged{kind(K::HalfGone), std::nullopt, {}},
       K::HalfGone, Half::Right},
      {"two kinds: the outer wins", Tagged{kind(K::Rejected), std::nullopt, {}},
       Tagged{kind(K::HalfGone), Half::Left, {}}, K::Rejected, Half::Left},
      {"two halves: the outer wins", Tagged{std::nullopt, Half::Left, {}}, Tagged{std::nullopt, Half::Right, {}},
       K::Other, Half::Left},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateError e = update_error_from(chain(c.outer, c.inner));
    EXPECT_EQ(e.kind.tag, c.kind);
    EXPECT_EQ(e.half, c.half);
    // Markers neither add to the message nor take from it.
    EXPECT_EQ(e.message, "Could not read the right half: link closed");
  }
}

// Byte i is 0x10 + 7i. Up to 10 bytes print whole in hex; from 11 on, only the first and last four
// bytes print, around an ellipsis.
TEST(UpdateTexts, ShortHash) {
  auto bytes = [](size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(0x10 + i * 7);
    return b;
  };
  const std::pair<size_t, std::string> cases[] = {
      {0, ""},
      {1, "10"},
      {10, "10171e252c333a41484f"},
      {11, "10171e25\u202641484f56"},
      {32, "10171e25\u2026d4dbe2e9"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(short_hash(bytes(n)), want) << n;
  // The ellipsis is the one character U+2026.
  EXPECT_EQ(short_hash(bytes(32)).size(), 8u + 3u + 8u);
}

// Written prints the short hash whatever its flag. Different adds the version in parentheses, "(no
// version)" when empty, but an empty hash drops to "reports nothing running" with or without a
// version. Problem's sentence is returned as it is, whatever half is passed.
TEST(UpdateTexts, RunningReportSentences) {
  namespace rr = running_report;
  const Bytes hash(32, 0xAB);
  struct Case {
    RunningReport report;
    Half half;
    std::string text;
  };
  const Case cases[] = {
      {rr::Written{hash, true}, Half::Left, "The left half came back running abababab\u2026abababab."},
      {rr::Written{{1, 2}, false}, Half::Right, "The right half came back running 0102."},
      {rr::Different{hash, "2.1.0+7"}, Half::Right,
       "The right half came back running abababab\u2026abababab (2.1.0+7), not the image that was written."},
      {rr::Different{hash, ""}, Half::Left,
       "The left half came back running abababab\u2026abababab ((no version)), not the image that was written."},
      {rr::Different{{}, "2.1.0+7"}, Half::Right, "The right half came back but reports nothing running."},
      {rr::Different{{}, ""}, Half::Left, "The left half came back but reports nothing running."},
      {rr::Problem{"The left half did not come back within 180 s of its restart."}, Half::Right,
       "The left half did not come back within 180 s of its restart."},
  };
  for (const auto& c : cases) EXPECT_EQ(running_report_text(c.report, c.half), c.text);

  // half_texts keeps the given order and repeats.
  const Half both[] = {Half::Right, Half::Left, Half::Right};
  EXPECT_EQ(half_texts(both), (std::vector<std::string>{"right", "left", "right"}));
  EXPECT_TRUE(half_texts({}).empty());
  // A failure names the left half first, whatever the order given.
  const Half right_left[] = {Half::Right, Half::Left};
  EXPECT_EQ(side_text(right_left), "left and right");
  // A single half gives just its name.
  EXPECT_EQ(side_text(std::span(right_left, 1)), "right");
}

// carrying_text walks the carried hashes in the order given and names the first half whose hash
// differs from the bundle image's hash; none given, or all matching, gives nothing. A half whose
// bundle image has no hash is skipped, and an empty carried hash reads "nothing it would name".
TEST_F(Fixtures, CarryingText) {
  const Bundle release = *read_bundle(file("release.nrvb"));
  const Bundle no_left_hash = *read_bundle(file("not_mcuboot.nrvb"));
  const Bytes left = *image_hash(release.left_image), right = *image_hash(release.right_image);
  ASSERT_NE(left, right);
  // One byte shorter but otherwise equal: a prefix still counts as different.
  const Bytes cut(right.begin(), right.end() - 1);
  struct Case {
    const char* what;
    const Bundle& bundle;
    std::vector<CarriedHash> carried;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"nothing reported", release, {}, std::nullopt},
      {"both match", release, {{Half::Left, left}, {Half::Right, right}}, std::nullopt},
      {"right differs", release, {{Half::Left, left}, {Half::Right, left}},
       "the right half is carrying " + short_hash(left)},
      {"the first difference is named", release, {{Half::Right, left}, {Half::Left, right}},
       "the right half is carrying " + short_hash(left)},
      {"same bytes, shorter", release, {{Half::Right, cut}}, "the right half is carrying " + short_hash(cut)},
      {"empty hash", release, {{Half::Left, {}}}, "the left half is carrying nothing it would name"},
      {"no hash in the bundle's image: skipped", no_left_hash, {{Half::Left, right}}, std::nullopt},
      {"skipped, then the next half", no_left_hash, {{Half::Left, {}}, {Half::Right, {}}},
       "the right half is carrying nothing it would name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(carrying_text(c.carried, c.bundle), c.text);
  }
}

// collect_problems returns nothing when no entry has a problem and no extra is given. Otherwise
// left-half sentences come before right-half ones, whatever the order given, and the extra comes
// last. Written entries add no sentence.
TEST(RestartChecks, Problems) {
  namespace rr = running_report;
  const Bytes hash(32, 0x5C);
  const std::string extra = "The halves are on different builds: the left half is carrying nothing it would name; "
                            "the bundle is release-7.";
  struct Case {
    const char* what;
    std::vector<VerifyEntry> entries;
    std::optional<std::string> extra;
    std::optional<std::vector<std::string>> problems;
  };
  const Case cases[] = {
      {"nothing verified", {}, std::nullopt, std::nullopt},
      {"all written", {{Half::Left, rr::Written{hash, false}}, {Half::Right, rr::Written{hash, true}}}, std::nullopt,
       std::nullopt},
      {"only the extra", {{Half::Left, rr::Written{hash, false}}}, extra, std::vector{extra}},
      {"left first, then the extra",
       {{Half::Right, rr::Problem{"The right half did not come back within 180 s of its restart."}},
        {Half::Left, rr::Different{}}},
       extra,
       std::vector<std::string>{"The left half came back but reports nothing running.",
                                "The right half did not come back within 180 s of its restart.", extra}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(collect_problems(c.entries, c.extra), c.problems);
  }
}

// revert_error gives Reverted when no half failed, including when none was checked. Otherwise it
// gives NotReverted with the failed halves in left-right order, sets the half only when exactly
// one failed, and names the sides in the message.
TEST(RestartChecks, RevertErrors) {
  using K = UpdateErrorKind::Tag;
  struct Case {
    const char* what;
    std::vector<RevertCheck> results;
    UpdateErrorKind kind;
    std::optional<Half> half;
    std::string message;
  };
  const std::string detail = "The right half came back but reports nothing running.";
  const Case cases[] = {
      {"none checked", {}, {K::Reverted, {}}, std::nullopt,
       "Flashing failed and reverted to the previous firmware; " + detail},
      {"all reverted", {{Half::Left, true}, {Half::Right, true}}, {K::Reverted, {}}, std::nullopt,
       "Flashing failed and reverted to the previous firmware; " + detail},
      {"one did not", {{Half::Left, true}, {Half::Right, false}}, {K::NotReverted, {Half::Right}}, Half::Right,
       "Flashing failed, the right side did not revert; " + detail},
      {"both did not, reported right first", {{Half::Right, false}, {Half::Left, false}},
       {K::NotReverted, {Half::Left, Half::Right}}, std::nullopt,
       "Flashing failed, the left and right side did not revert; " + detail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateError e = update_error_from(revert_error(c.results, detail));
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.half, c.half);
    EXPECT_EQ(e.message, c.message);
  }
}

}  // namespace
}  // namespace dorn::update
