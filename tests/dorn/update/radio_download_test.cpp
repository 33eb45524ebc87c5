// The radio release download on the web service model: the feed's lookup, the file it names, the
// file's signature made by the minisign tool with the build's key pair, then the bundle.
#include "dorn/update/radio_download.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "sim/fake_service.h"
#include "sim/mcuboot_image.h"
#include "sim/radio_key.h"
#include "sim/radio_release.h"

using namespace std::chrono_literals;
using namespace dorn::update;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The lookup path on the fake service, under the client's base path. Each refusal case serves its
// own reply here, and publish() installs a JSON release on it.
constexpr const char* kLookup = "/update/norvik/io-norvik-wireless-pellion/pellion2/0.0.0";
// The file's path on the fake service. publish() points the release's url at the service origin
// plus this path unless a case supplies another url.
constexpr const char* kFile = "/files/radio-1.3.0.nrvb";
// One message for every refusal that comes from the signature check, whatever made it fail: a
// changed byte, a legacy signature, another key, or text that is not base64.
const std::string kMismatch = "The download's signature does not match. Nothing was changed.";

// Copies the bytes one for one into a string so binary images and bundles can serve as HTTP reply
// bodies.
std::string as_text(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// The images, the bundle and the scratch directory are static and built once per suite. Each test
// still gets a fresh fake service and a client pointed at it.
struct RadioDownload : ::testing::Test {
  static void SetUpTestSuite() {
    // The scratch directory sits under TMPDIR, or /tmp when TMPDIR is unset, and carries the
    // process id so runs in parallel do not share it. TearDownTestSuite removes it with everything
    // in it.
    dir_ = fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") /
           fmt::format("radio-download-test-{}", ::getpid());
    // Both halves are built with version 1.3.0 and 7, which the descriptor later shows as
    // "v1.3.0+7"; the images are built from different arguments.
    left_ = sim::mcuboot_image({1, 3, 0}, 7, 0x11);
    right_ = sim::mcuboot_image({1, 3, 0}, 7, 0x22, 200);
    // The bundle's name "radio-1.3.0" comes back as bundle.name and as the descriptor's version
    // once the download succeeds.
    bundle_ = sim::nrvb_bundle("radio-1.3.0", left_, right_);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Signs through the minisign helper in the scratch directory. On failure it records a non-fatal
  // test failure and returns "", so the case still runs and is refused at the signature check.
  // With legacy set, the signature is one the download must refuse.
  static std::string sign(std::span<const uint8_t> file, bool legacy = false,
                          const std::string& key = sim::radio_signing_key()) {
    auto signature = sim::minisign_signature(dir_, file, key, legacy);
    EXPECT_TRUE(signature) << "minisign could not sign";
    return signature.value_or("");
  }

  // The feed names the file on this service (or at `url`) with `signature` and `notes`.
  void publish(const std::string& signature, std::optional<std::string> notes = std::nullopt,
               std::optional<std::string> url = std::nullopt) {
    // A missing note becomes JSON null rather than an absent key. The url defaults to this
    // service's file path, so only the "plain http elsewhere" case points outside.
    base::json::Json release{{"version", "1.3.0"},
                             {"notes", notes ? base::json::Json(*notes) : base::json::Json(nullptr)},
                             {"url", url.value_or(service->origin() + kFile)},
                             {"signature", signature}};
    service->on("GET", kLookup, sim::HttpReply::json(release.dump()));
  }

  // A new service for each test. The client is built with version "2.1.1", which both requests
  // carry at the end of their user-agent. The stall test rebuilds it on a manual clock.
  std::unique_ptr<sim::FakeService> service = sim::FakeService::start();
  FeedClient client = download_client(service->origin() + "/update/norvik", "2.1.1");

  static inline fs::path dir_;
  static inline Bytes left_, right_, bundle_;
};

// Each case sets the lookup reply and the file reply, runs one download and expects a failure with
// its exact message. The request count shows where the download stopped: 1 means only the lookup
// reached the service, 2 means the file was asked for too.
TEST_F(RadioDownload, RefusalsTable) {
  const std::string good = sign(bundle_);
  Bytes flipped = bundle_;
  // Flips the lowest bit of one middle byte. The size stays the same and only the content differs,
  // so only the signature can catch it.
  flipped[bundle_.size() / 2] ^= 0x01;
  // Ten bytes beginning with the zip local-header signature "PK\3\4", then padded to 300 bytes.
  // Signed under its own signature, it must pass the signature check and be refused by the bundle
  // reader, whose message quotes its first four bytes.
  Bytes zip{'P', 'K', 3, 4, 20, 0, 0, 0, 8, 0};
  zip.resize(300, 'z');
  const std::string file_url = service->origin() + kFile;
  // One byte over kRadioBundleCap. The matching case expects the limit to be named in the message
  // as 16777216 bytes.
  const std::string over_cap(kRadioBundleCap + 1, 'x');
  // A second key pair in its own subdirectory. Its secret half signs the "another key" case, which
  // the built-in key must refuse. The assertion stops the table from running with an empty key.
  const std::string other_key = sim::minisign_key_pair(dir_ / "other").value_or("");
  ASSERT_FALSE(other_key.empty());

  struct Case {
    std::string what;
    sim::HttpReply lookup;  // status 200: the release, published by the case
    std::string signature;
    sim::HttpReply file;
    std::optional<std::string> url;  // the file's address when not on the service
    std::string error;
    size_t requests;  // how many of them reached the service
  } cases[] = {
      {"no release", sim::HttpReply::status_only(204), good, sim::HttpReply{.body = as_text(bundle_)}, {},
       "The update server has no radio firmware release for the Wireless Pellion.", 1},
      {"lookup failed", sim::HttpReply::status_only(500), good, sim::HttpReply{.body = as_text(bundle_)}, {},
       "The update server answered with HTTP 500.", 1},
      {"no file", {}, good, sim::HttpReply{.status = 404, .body = "gone"}, {}, "The download failed (HTTP 404).", 2},
      // The status is looked at before the body, which is not read: its size plays no part.
      {"no file, long page", {}, good, sim::HttpReply{.status = 404, .body = over_cap}, {},
       "The download failed (HTTP 404).", 2},
      {"redirect page", {}, good, sim::HttpReply{.status = 304}, {}, "The download failed (HTTP 304).", 2},
      {"a byte changed", {}, good, sim::HttpReply{.body = as_text(flipped)}, {}, kMismatch, 2},
      {"legacy signature", {}, sign(bundle_, true), sim::HttpReply{.body = as_text(bundle_)}, {}, kMismatch, 2},
      {"another key", {}, sign(bundle_, false, other_key), sim::HttpReply{.body = as_text(bundle_)}, {}, kMismatch,
       2},
      {"not base64", {}, "RWQ*not base64*", sim::HttpReply{.body = as_text(bundle_)}, {}, kMismatch, 2},
      // The signature is checked before anything of the file is read: a zip is not looked at.
      {"a zip, the signature over the bundle", {}, good, sim::HttpReply{.body = as_text(zip)}, {}, kMismatch, 2},
      {"signed, not a bundle", {}, sign(zip), sim::HttpReply{.body = as_text(zip)}, {},
       "Cannot read the bundle Radio firmware 1.3.0: not a .nrvb bundle: it starts PK.. (504b0304), not \"NRVB\"", 2},
      {"over the cap", {}, good, sim::HttpReply{.body = over_cap}, {},
       "The update request failed: reply body larger than 16777216 bytes for url (" + file_url + ").", 2},
      {"plain http elsewhere", {}, good, {}, "http://example.invalid/x",
       "The update request failed: refused address (only https is allowed) for url (http://example.invalid/x).", 1},
      {"redirect to plain http elsewhere", {}, good, sim::HttpReply::redirect(302, "http://example.invalid/r.nrvb"),
       {},
       "The update request failed: redirect to a refused address (only https is allowed) for url "
       "(http://example.invalid/r.nrvb).",
       2},
  };
  // Cases share one service and client, so nothing is reset between them.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The service's request count keeps growing across cases, so only the difference from this
    // snapshot is compared.
    const size_t before = service->request_count();
    // For a 200 lookup, publish() serves the release with this case's signature and url. Any other
    // status is served as the bare lookup reply.
    if (c.lookup.status == 200) publish(c.signature, std::nullopt, c.url);
    else service->on("GET", kLookup, c.lookup);
    // The file reply is installed even for cases that never fetch it. The request count then shows
    // it was not reached; in "plain http elsewhere" the http url is refused before any file
    // request.
    service->on("GET", kFile, c.file);
    auto got = download_radio_release(client);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(service->request_count() - before, c.requests);
  }
}

// Notes are trimmed of white space at both ends, including Unicode spaces such as U+00A0, U+2003
// and U+3000. Notes made only of white space, and null notes, both come back as nullopt.
TEST_F(RadioDownload, HandsBackTheVerifiedBundle) {
  const std::string signature = sign(bundle_);
  // Installed once, this file reply serves every download this test makes.
  service->on("GET", kFile, sim::HttpReply{.body = as_text(bundle_)});
  struct Case {
    std::optional<std::string> notes;
    std::optional<std::string> kept;
  } cases[] = {
      {" \n\tFixes the radio's reconnect.\r\n", "Fixes the radio's reconnect."},
      {"\u00a0\u2003Unicode space around\u3000", "Unicode space around"},
      {"  \n \r\n\t ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notes.value_or("(none)"));
    // Republishes the lookup with the same signature each time; only the notes differ.
    publish(signature, c.notes);
    auto got = download_radio_release(client);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->notes, c.kept);
    EXPECT_EQ(got->version, "1.3.0");
  }
  // White space around the signature's text is no part of it.
  publish(" \r\n" + signature + "\n ");
  // This download must succeed although the signature text is wrapped in spaces and line breaks.
  auto got = download_radio_release(client);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->bundle.name, "radio-1.3.0");
  // Comparing each image with the one built shows the bundle's halves come back on the correct
  // sides.
  EXPECT_EQ(got->bundle.left_image, left_);
  EXPECT_EQ(got->bundle.right_image, right_);
  // Targets are listed right half first, each with its own image size. The top-level bytes is
  // their sum. Doubled braces are fmt escapes for literal braces.
  EXPECT_EQ(base::json::to_json(got->descriptor).dump(),
            fmt::format(R"({{"format":"Bundle","source":{{"Radio":{{"version":"1.3.0"}}}},"targets":[)"
                        R"({{"name":"Right half v1.3.0+7","bytes":{}}},{{"name":"Left half v1.3.0+7","bytes":{}}}],)"
                        R"("bytes":{},"version":"radio-1.3.0"}})",
                        right_.size(), left_.size(), left_.size() + right_.size()));

  // Both requests through the caller's client: the lookup, then the file it named.
  auto requests = service->requests();
  // Earlier downloads in this test used the same service, so only the last two requests belong to
  // the final download.
  ASSERT_GE(requests.size(), 2u);
  const auto& lookup = requests[requests.size() - 2];
  const auto& file = requests.back();
  EXPECT_EQ(lookup.target, kLookup);
  EXPECT_EQ(file.method, "GET");
  EXPECT_EQ(file.target, kFile);
  // Both requests carry the user-agent built from the version given to this client, so the file
  // was fetched through the caller's client.
  EXPECT_EQ(lookup.header("user-agent"), "corvane/2.1.1");
  EXPECT_EQ(file.header("user-agent"), "corvane/2.1.1");
}

// The client is rebuilt on a ManualClock, so its time-out can pass only when the test advances
// that clock.
TEST_F(RadioDownload, ADownloadThatStallsEndsAtTheClientsTimeOut) {
  base::ManualClock clock;
  client = download_client(service->origin() + "/update/norvik", "2.1.1", clock);
  publish(sign(bundle_));
  // The body is held back until service->release(), so the download blocks while reading the file.
  service->on("GET", kFile, sim::HttpReply{.body = as_text(bundle_), .hold_body = true});
  // Runs on another thread so this one can drive the clock while the download is blocked.
  auto stalled = std::async(std::launch::async, [&] { return download_radio_release(client); });
  // Waits until both the lookup and the file request have arrived.
  ASSERT_TRUE(service->wait_for_requests(2));
  // Waits up to 10 s for the client to begin a timed wait on the manual clock. Without this, the
  // advance below could happen before the wait starts and be missed.
  ASSERT_TRUE(clock.wait_for_sleeper_after(clock.now(), 10s));
  // 300 s of clock time must carry the client past its time-out, so the download ends with the
  // time-out message.
  clock.advance(300s);
  auto got = stalled.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "The update server did not answer in time.");
  // Lets go of the held body only after the download has already given up.
  service->release();
}

}  // namespace
