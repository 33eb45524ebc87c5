// The program's own update against a feed on a local web service; update files are signed by the
// minisign tool with the build's update key pair (or another one) at test time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/clock.h"
#include "base/json.h"
#include "cvn/selfupdate/self_update.h"
#include "sim/fake_service.h"
#include "sim/radio_release.h"
#include "sim/update_key.h"

namespace cvn::selfupdate {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; if the file cannot be opened, the stream yields nothing and the
// result is an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds one feed answer as JSON; "notes" is added only when given, so rows without notes check
// that a missing field gives an update with no notes.
std::string feed(std::string_view version, std::string url, std::string signature,
                 std::optional<std::string> notes = std::nullopt) {
  base::json::Json j = {{"version", version}, {"url", url}, {"signature", signature}};
  if (notes) j["notes"] = *notes;
  return j.dump();
}

// Each test gets its own temporary folder for signing material and downloads, a fake service, and
// settings with two endpoints that use different placeholders. The ManualClock is handed to the
// code under test through settings.clock.
class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvane-selfupdate-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    service = sim::FakeService::start();
    // The first endpoint uses all four placeholders and the second leaves out bundle_type, so a
    // test can tell which address was asked.
    settings.endpoints = {service->origin() + "/update/a/{{target}}-{{arch}}-{{bundle_type}}/{{current_version}}",
                          service->origin() + "/update/b/{{target}}-{{arch}}/{{current_version}}"};
    settings.pubkey = sim::update_public_key();
    settings.current_version = "2.1.1";
    settings.bundle_type = "appimage";
    settings.clock = &clock;
  }
  void TearDown() override {
    service.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The base64 minisign signature of `bytes`, by the build's key unless another is given.
  std::string sign(std::string_view bytes, bool legacy = false, std::optional<std::string> key = std::nullopt) {
    // The signature is made at test time in dir/sign; if signing fails, the test is marked failed
    // and an empty signature is returned so the caller can go on.
    auto sig = sim::minisign_signature(dir / "sign", std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                                       key.value_or(sim::update_signing_key()), legacy);
    EXPECT_TRUE(sig.has_value());
    return sig.value_or("");
  }
  // An update from 2.1.1 to 2.2.0, served by this fixture's service at path.
  Update offer(std::string signature, std::string path = "/files/Corvane_2.2.0_amd64.AppImage") {
    return Update{.version = "2.2.0", .current_version = "2.1.1", .url = service->origin() + path, .signature = signature};
  }

  fs::path dir;
  base::ManualClock clock;
  std::unique_ptr<sim::FakeService> service;
  Settings settings;
};

TEST_F(SelfUpdate, EndpointPlaceholdersAreFilledAndAskedInOrder) {
  settings.bundle_type = "deb";
  // Only the second address has a reply; the first is still asked, and its failure is passed over.
  service->on("GET", "/update/b/linux-" + std::string(build_arch()) + "/2.1.1", sim::HttpReply::status_only(204));
  auto found = check(settings);
  ASSERT_TRUE(found) << found.error();
  // A 204 reply is a success that holds no update.
  EXPECT_FALSE(*found);
  auto asked = service->requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].path, "/update/a/linux-" + std::string(build_arch()) + "-deb/2.1.1");
  EXPECT_EQ(asked[1].path, "/update/b/linux-" + std::string(build_arch()) + "/2.1.1");

  settings.bundle_type = "";  // a build without a package type leaves the segment empty
  // target becomes "linux" and arch becomes build_arch(); an empty bundle type leaves the two
  // dashes next to each other.
  EXPECT_EQ(endpoint_url("https://h/{{target}}-{{arch}}-{{bundle_type}}/{{current_version}}", settings),
            "https://h/linux-" + std::string(build_arch()) + "-/2.1.1");
}

// The first row's failing second reply shows that an answer from the first endpoint ends the
// search. "v2.1.2" shows that a leading v is accepted. 2.1.1-rc.2 sorts before 2.1.1 under
// semantic versioning, so it is no update. An error comes back only when both endpoints fail, and
// it names the last failure.
TEST_F(SelfUpdate, FeedAnswers) {
  struct Row {
    const char* name;
    sim::HttpReply first;
    sim::HttpReply second;
    std::optional<std::string> version;  // the update found
    std::optional<std::string> error;    // part of the error text; neither: no update
    std::optional<std::string> notes = std::nullopt;
  };
  const std::string url = "https://updates.example/files/c.AppImage";
  // One byte over kFeedCap; the expected error shows the cap as 1048576 bytes.
  const std::string big(kFeedCap + 1, ' ');
  const Row rows[] = {
      {"newer, with notes", sim::HttpReply::json(feed("2.2.0", url, "sig", "Fixes")), sim::HttpReply::status_only(500),
       "2.2.0", std::nullopt, "Fixes"},
      {"first fails, second answers", sim::HttpReply::status_only(500), sim::HttpReply::json(feed("v2.1.2", url, "sig")),
       "v2.1.2", std::nullopt},
      {"first unreachable body, second answers", sim::HttpReply::json("{not json"),
       sim::HttpReply::json(feed("3.0.0-rc.1", url, "sig")), "3.0.0-rc.1", std::nullopt},
      {"the same version", sim::HttpReply::json(feed("2.1.1", url, "sig")), {}, std::nullopt, std::nullopt},
      {"an older version", sim::HttpReply::json(feed("2.0.9", url, "sig")), {}, std::nullopt, std::nullopt},
      {"a pre-release of the running one", sim::HttpReply::json(feed("2.1.1-rc.2", url, "sig")), {}, std::nullopt,
       std::nullopt},
      {"no content", sim::HttpReply::status_only(204), {}, std::nullopt, std::nullopt},
      {"both fail: the last error", sim::HttpReply::status_only(500), sim::HttpReply::status_only(404), std::nullopt,
       "404 Not Found"},
      {"not a semantic version", sim::HttpReply::json(feed("2.2", url, "sig")),
       sim::HttpReply::json(feed("2.2", url, "sig")), std::nullopt, "is not a semantic version"},
      {"no address", sim::HttpReply::json(R"({"version":"2.2.0","signature":"s"})"),
       sim::HttpReply::json(R"({"version":"2.2.0","signature":"s"})"), std::nullopt, "error decoding response body"},
      {"over 1 MiB", sim::HttpReply::json(big), sim::HttpReply::json(big), std::nullopt,
       "reply body larger than 1048576 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh service and endpoint pair for each row keeps each row's two replies apart from the
    // other rows'.
    service = sim::FakeService::start();
    settings.endpoints = {service->origin() + "/a/{{current_version}}", service->origin() + "/b/{{current_version}}"};
    service->on("GET", "/a/2.1.1", row.first);
    service->on("GET", "/b/2.1.1", row.second);
    auto found = check(settings);
    if (row.error) {
      ASSERT_FALSE(found);
      EXPECT_NE(found.error().find(*row.error), std::string::npos) << found.error();
      continue;
    }
    ASSERT_TRUE(found) << found.error();
    // A success holds an optional update, present only when the feed offers a newer version.
    ASSERT_EQ(found->has_value(), row.version.has_value());
    if (!row.version) continue;
    EXPECT_EQ((*found)->version, *row.version);
    EXPECT_EQ((*found)->current_version, "2.1.1");
    EXPECT_EQ((*found)->notes, row.notes);
    EXPECT_EQ((*found)->url, url);
    EXPECT_EQ((*found)->signature, "sig");
  }
}

TEST_F(SelfUpdate, DownloadChecksTheSignature) {
  const std::string body(5000, 'u');
  std::string tampered = body;
  // A single changed byte, at offset 4321 of 5000, must fail the check against the signature made
  // over the original body.
  tampered[4321] = 'v';
  auto other_key = sim::minisign_key_pair(dir / "other");
  ASSERT_TRUE(other_key);
  struct Row {
    const char* name;
    sim::HttpReply reply;
    std::string signature;
    std::optional<std::string> error;  // part of the error text; none: the download holds
    // The rows that set 4999, one under the 5000-byte body, hit the cap both when the length is
    // announced and when it only shows up while reading.
    size_t cap = kArtefactCap;
  };
  const Row rows[] = {
      {"good", sim::HttpReply{.body = body}, sign(body), std::nullopt},
      {"good, no announced size", sim::HttpReply{.body = body, .no_length = true}, sign(body), std::nullopt},
      {"tampered", sim::HttpReply{.body = tampered}, sign(body), "the signature does not match the file"},
      {"another key", sim::HttpReply{.body = body}, sign(body, false, *other_key), "made with another key"},
      {"legacy signature", sim::HttpReply{.body = body}, sign(body, true), "legacy kind"},
      {"redirect to http off loopback", sim::HttpReply::redirect(302, "http://updates.example/c.AppImage"), sign(body),
       "redirect to a refused address"},
      {"failure status", sim::HttpReply::status_only(404), sign(body), "404 Not Found"},
      {"over the cap, announced", sim::HttpReply{.body = body}, sign(body), "reply body larger than 4999 bytes", 4999},
      {"over the cap, unannounced", sim::HttpReply{.body = body, .no_length = true}, sign(body),
       "reply body larger than 4999 bytes", 4999},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service->on("GET", "/files/c", row.reply);
    settings.artefact_cap = row.cap;
    const fs::path file = dir / "download";
    uint64_t sum = 0;
    std::vector<std::optional<uint64_t>> totals;
    // The progress callback gets each chunk's size and the announced total, if any; the sizes are
    // summed to compare with the body's length.
    auto got = download(settings, offer(row.signature, "/files/c"), file, [&](uint64_t chunk, std::optional<uint64_t> total) {
      sum += chunk;
      totals.push_back(total);
    });
    if (row.error) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().find(*row.error), std::string::npos) << got.error();
      EXPECT_FALSE(fs::exists(file)) << "a failed download leaves nothing";
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(read_file(file), body);
    EXPECT_EQ(sum, body.size());
    ASSERT_FALSE(totals.empty());
    // Every progress call reports the announced length, or no total when the reply sends none.
    for (auto total : totals) EXPECT_EQ(total, row.reply.no_length ? std::nullopt : std::optional<uint64_t>(body.size()));
  }
}

TEST_F(SelfUpdate, InstallsByPackageType) {
  const std::string body = "new AppImage";
  const fs::path appimage = dir / "bin" / "Corvane.AppImage";
  fs::create_directories(appimage.parent_path());
  auto old_image = [&] {
    // Each reset restores the old content with mode 0750, so the later mode check can tell the
    // mode was kept and not reset to a default.
    std::ofstream(appimage, std::ios::binary | std::ios::trunc) << "old AppImage";
    ::chmod(appimage.c_str(), 0750);
  };
  service->on("GET", "/files/c", sim::HttpReply{.body = body});
  const InstallPlan appimage_plan{.download_dir = dir / "downloads", .appimage = appimage};

  // Replaced in place, mode kept, nothing left beside it.
  old_image();
  auto done = download_and_install(settings, offer(sign(body), "/files/c"), appimage_plan, {});
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(done->artifact);
  EXPECT_EQ(read_file(appimage), body);
  struct stat st{};
  ASSERT_EQ(::stat(appimage.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // Exactly one entry in the folder shows that no temporary or backup file was left beside the
  // AppImage.
  EXPECT_EQ(std::distance(fs::directory_iterator(appimage.parent_path()), fs::directory_iterator()), 1);

  // A bad signature keeps the old one.
  old_image();
  // A signature over different bytes fails verification, and the old image must remain, alone in
  // its folder.
  done = download_and_install(settings, offer(sign("something else"), "/files/c"), appimage_plan, {});
  ASSERT_FALSE(done);
  EXPECT_EQ(read_file(appimage), "old AppImage");
  EXPECT_EQ(std::distance(fs::directory_iterator(appimage.parent_path()), fs::directory_iterator()), 1);

  // A development build keeps the verified file and tells where; a file or link left at its name is
  // replaced, never written through.
  InstallPlan keep{.keep_artifact = true, .download_dir = dir / "downloads"};
  fs::create_directories(dir / "downloads");
  std::ofstream(dir / "elsewhere") << "not to be touched";
  // A link is planted at the download's file name, pointing at a file outside the download folder.
  fs::create_symlink(dir / "elsewhere", dir / "downloads" / "c");
  done = download_and_install(settings, offer(sign(body), "/files/c"), keep, {});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->artifact, dir / "downloads" / "c");
  EXPECT_EQ(read_file(dir / "downloads" / "c"), body);
  EXPECT_EQ(read_file(dir / "elsewhere"), "not to be touched");
  // The kept file is readable and writable by its owner alone (0600).
  EXPECT_EQ(fs::status(dir / "downloads" / "c").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // Without a download folder: a new one of this user's alone, not a shared one.
  done = download_and_install(settings, offer(sign(body), "/files/c"), InstallPlan{.keep_artifact = true}, {});
  ASSERT_TRUE(done) << done.error();
  ASSERT_TRUE(done->artifact);
  const fs::path own = done->artifact->parent_path();
  EXPECT_EQ(own.parent_path(), fs::temp_directory_path());
  // symlink_status is used so that a link in place of the new folder would not pass the 0700
  // check.
  EXPECT_EQ(fs::symlink_status(own).permissions(), fs::perms::owner_all);
  EXPECT_EQ(read_file(*done->artifact), body);
  fs::remove_all(own);

  // A download folder that is a link, or one another user owns (anyone may write in it), is not
  // taken: nothing is asked for and nothing written there. Run as root, the test hands the folder
  // to "nobody"; otherwise root's temporary folder is another user's.
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  fs::path theirs = "/tmp";
  if (::geteuid() == 0) {
    theirs = dir / "theirs";
    fs::create_directory(theirs);
    fs::permissions(theirs, fs::perms::all);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  }
  struct stat owner{};
  ASSERT_EQ(::stat(theirs.c_str(), &owner), 0);
  // The test depends on the folder belonging to a different user than the one running it.
  ASSERT_NE(owner.st_uid, ::geteuid());
  struct Refused {
    const char* name;
    fs::path folder, written;  // the folder given, and where the download would land
    std::string cause;
  };
  const Refused refused[] = {
      {"a link", dir / "linked", dir / "real" / "c", "Not a directory"},
      {"another user's", theirs, theirs / "c", "another user owns it"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    const size_t asked = service->request_count();
    done = download_and_install(settings, offer(sign(body), "/files/c"),
                                InstallPlan{.keep_artifact = true, .download_dir = r.folder}, {});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), fmt::format("cannot use {} for the download: {}", r.folder.string(), r.cause));
    // An unchanged request count shows the folder is checked before any download starts.
    EXPECT_EQ(service->request_count(), asked);
    // symlink_status also counts a dangling link, so nothing at all may appear there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(r.written)));
  }
  EXPECT_TRUE(fs::is_empty(dir / "real"));

  // deb and rpm go to the package manager through pkexec; the file is gone afterwards.
  fs::create_directories(dir / "sys");
  for (const char* name : {"apt-get", "rpm"}) {
    std::ofstream(dir / "sys" / name) << "#!/bin/sh\n";
    fs::permissions(dir / "sys" / name, fs::perms::owner_all);
  }
  for (const char* type : {"deb", "rpm"}) {
    settings.bundle_type = type;
    std::vector<std::string> ran;
    bool file_there = false;
    const fs::path apt = dir / "sys" / "apt-get";
    InstallPlan package{.download_dir = dir / "downloads",
                        .run = [&](const std::vector<std::string>& argv) {
                          ran = argv;
                          file_there = fs::exists(argv.back()) && read_file(argv.back()) == body;
                          return std::expected<ProgramRun, std::string>(ProgramRun{.status = ran[1] == apt ? 0 : 3});
                        },
                        .installer_folders = {dir / "sys"}};
    done = download_and_install(settings, offer(sign(body), "/files/c"), package, {});
    const fs::path file = dir / "downloads" / fmt::format("corvane-2.2.0.{}", type);
    if (std::string_view(type) == "deb") {
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(ran, (std::vector<std::string>{"pkexec", apt.string(), "install", "-y", file.string()}));
    } else {
      // An installer that says nothing: its command line and status.
      ASSERT_FALSE(done);
      // The error is the whole command line joined by spaces, followed by the status.
      EXPECT_EQ(done.error(), fmt::format("{} ended with status 3", fmt::join(ran, " ")));
    }
    EXPECT_TRUE(file_there);
    // The downloaded package is removed whether the installer succeeded or failed.
    EXPECT_FALSE(fs::exists(file));
  }

  // Without a package type nothing is downloaded.
  settings.bundle_type = "";
  const size_t asked = service->request_count();
  done = download_and_install(settings, offer(sign(body), "/files/c"), appimage_plan, {});
  ASSERT_FALSE(done);
  // The request count is taken before the call so that no request afterwards shows no download was
  // attempted.
  EXPECT_EQ(done.error(), kCannotReplace);
  EXPECT_EQ(service->request_count(), asked);
}

}  // namespace
}  // namespace cvn::selfupdate
