// The self-update commands over a feed on a local web service, with update files signed by the
// minisign tool with the build's update key pair.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "app/desktop/program_update.h"
#include "app/common/events.h"
#include "sim/fake_service.h"
#include "sim/radio_release.h"
#include "sim/update_key.h"
#include "test_app.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Tests the desktop self-update commands against a fake web service. Each fixture starts the
// service, builds a headless app whose updater endpoint points at it, and writes an executable
// AppImage holding "old" under a temporary home. `offer` signs a body with the test key and
// publishes it as the feed's answer, `serve_file` serves the download itself, and `call` runs one
// command and waits for its response. The tests check how the pending offer survives across
// `check_for_update` and `install_update`, whether the file is replaced or kept, the progress
// events drained from the event tap, and the log entries written.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Update : public ::testing::Test {
 protected:
  // Members initialise in declaration order (`home`, `appimage`, `clock`, `service`, `app`), so
  // `service` and `home.path` already exist when `make_app` reads `service->origin()` and the home
  // path.
  Update() : service(sim::FakeService::start()), app(make_app()) {
    setup_update(app);
    auto& install = app.state<PendingUpdate>().install;
    install.bundle_type = "appimage";
    // False means a verified download replaces the AppImage and the app restarts; the
    // development-build test sets it true so the file is kept in the cache instead.
    install.keep_artifact = false;
    install.appimage = appimage;
    install.clock = &clock;
    // Every event the app emits lands in `sent`, and `progress()` later drains only the
    // "update-progress" ones from it.
    auto [tx, rx] = base::channel<std::pair<std::string, std::string>>();
    app.emplace<EventTap>(std::move(tx));
    sent = std::move(rx);
    fs::create_directories(appimage.parent_path());
    // The "old" contents let the tests prove that a failed or kept install left the installed file
    // untouched.
    std::ofstream(appimage, std::ios::binary) << "old";
    ::chmod(appimage.c_str(), 0755);
  }

  framework::App make_app() {
    framework::AppContext context;
    context.package.name = "Corvane";
    context.package.version = "2.1.1";
    context.identifier = testing::kIdentifier;
    // With this copy's settings the template expands to `/update/linux-<arch>-appimage/2.1.1`,
    // which the check test asserts against the first request the service saw.
    context.updater.endpoints = {service->origin() + "/update/{{target}}-{{arch}}-{{bundle_type}}/{{current_version}}"};
    context.updater.pubkey = sim::update_public_key();
    framework::testing::Services services;
    services.updater = true;
    return framework::testing::headless_app(std::move(context),
                                            framework::testing::paths_under_home(testing::kIdentifier, home.path),
                                            std::move(services));
  }

  // The feed offers `version` for every installed copy, its file being `body`.
  void offer(std::string_view version, const std::string& body, std::optional<std::string> notes = std::nullopt) {
    // The signature is made over exactly the bytes of `body`. `ASSERT_TRUE` in a void helper only
    // returns from the helper, so the test goes on with no feed registered.
    auto sig = sim::minisign_signature(home.path / "sign", std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
                                       sim::update_signing_key());
    ASSERT_TRUE(sig);
    base::json::Json feed = {{"version", version}, {"url", service->origin() + "/files/Corvane.AppImage"}, {"signature", *sig}};
    if (notes) feed["notes"] = *notes;
    answer_feed(sim::HttpReply::json(feed.dump()));
  }
  // The feed's answer, for this copy's package type or none.
  void answer_feed(const sim::HttpReply& reply) {
    // Answering both "appimage" and the empty type keeps the feed reachable after a test clears
    // `bundle_type`.
    for (std::string_view type : {"appimage", ""})
      service->on("GET", fmt::format("/update/linux-{}-{}/2.1.1", cvn::selfupdate::build_arch(), type), reply);
  }
  void serve_file(std::string body, bool announce_size = true) {
    // Without a length header the download's total is unknown, which the progress events report as
    // `"total":null`.
    service->on("GET", "/files/Corvane.AppImage", sim::HttpReply{.body = std::move(body), .no_length = !announce_size});
  }
  framework::Response call(std::string command) { return testing::invoke(app, std::move(command), "{}").get(); }
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    // `try_recv` never blocks, so only events already emitted are returned, and events with other
    // names are discarded.
    while (auto e = sent.try_recv())
      if (e->first == "update-progress") out.push_back(e->second);
    return out;
  }

  testing::TempDir home;
  fs::path appimage = home.path / "Applications" / "Corvane.AppImage";
  base::ManualClock clock;
  std::unique_ptr<sim::FakeService> service;
  framework::App app;
  base::Receiver<std::pair<std::string, std::string>> sent;
};

TEST_F(Update, NothingPendingAtStart) {
  EXPECT_EQ(call("get_pending_update"), (framework::Response{true, "null"}));
  EXPECT_EQ(call("install_update"), (framework::Response{false, "\"no update to install\""}));
  EXPECT_EQ(call("app_version"), (framework::Response{true, "\"2.1.1\""}));
}

TEST_F(Update, ChecksRememberTheLastOfferAndFailedChecksKeepIt) {
  const auto seq = testing::last_seq();
  offer("2.2.0", "new");
  // `notes` is null because this offer passes none.
  const framework::Response found{true, R"({"version":"2.2.0","currentVersion":"2.1.1","notes":null})"};
  EXPECT_EQ(call("check_for_update"), found);
  EXPECT_EQ(call("get_pending_update"), found);
  EXPECT_EQ(service->requests().at(0).target, "/update/linux-" + std::string(cvn::selfupdate::build_arch()) + "-appimage/2.1.1");

  // A failed check must leave the earlier offer pending, as the next two expectations confirm.
  answer_feed(sim::HttpReply::status_only(503));
  auto failed = call("check_for_update");
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.json.find("503 Service Unavailable"), std::string::npos) << failed.json;
  EXPECT_EQ(call("get_pending_update"), found);

  // Offering the version already installed answers null and clears the pending offer.
  offer("2.1.1", "same");
  EXPECT_EQ(call("check_for_update"), (framework::Response{true, "null"}));
  EXPECT_EQ(call("get_pending_update"), (framework::Response{true, "null"}));

  std::vector<std::pair<base::LogLevel, std::string>> notices;
  for (const auto& e : testing::entries_since(seq, "corvane::app")) notices.emplace_back(e.level, e.message);
  using L = base::LogLevel;
  EXPECT_EQ(notices, (std::vector<std::pair<L, std::string>>{{L::Info, "Checking for app updates"},
                                                              {L::Info, "Corvane 2.2.0 is available"},
                                                              {L::Info, "Checking for app updates"},
                                                              {L::Warn, "Couldn't check for app updates"},
                                                              {L::Info, "Checking for app updates"},
                                                              {L::Info, "Corvane is up to date"}}));
  // Entry 3 is the warning. Its detail is the error's JSON string without its quotes: a reply of
  // `"x"` has size 3, so `substr(1, 1)` gives `x`.
  auto warning = testing::entries_since(seq, "corvane::app").at(3);
  EXPECT_EQ(warning.detail, std::optional<std::string>(failed.json.substr(1, failed.json.size() - 2)));
}

TEST_F(Update, InstallReplacesTheAppImageAndRestartsWithoutReplying) {
  const std::string body(250, 'n');
  offer("2.2.0", body, "Notes");
  serve_file(body);
  ASSERT_TRUE(call("check_for_update").ok);

  // Holding the call lets the test start `install_update` and then run it on this thread with
  // `run(0)`. The reply stays unanswered because a successful install ends in a restart request.
  framework::testing::HeldCalls held(app, "install_update");
  auto reply = testing::invoke(app, "install_update", "{}");
  ASSERT_EQ(held.size(), 1u);
  held.run(0);
  EXPECT_FALSE(reply.answered()) << "the program restarts instead";
  EXPECT_TRUE(framework::testing::restart_requested(app));
  EXPECT_EQ(file_text(appimage), body);
  struct stat st{};
  ASSERT_EQ(::stat(appimage.c_str(), &st), 0);
  // The replacement keeps the executable mode 0755 that the fixture gave the old file.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Every chunk is counted; the last event holds the whole size.
  auto events = progress();
  ASSERT_FALSE(events.empty());
  // The last progress event counts all 250 bytes of the body, against an announced total of 250.
  EXPECT_EQ(events.back(), R"({"downloaded":250,"total":250})");
  EXPECT_EQ(call("get_pending_update"), (framework::Response{true, "null"}));
}

TEST_F(Update, ADevelopmentBuildAnswersTheVerifiedFile) {
  app.state<PendingUpdate>().install.keep_artifact = true;
  const std::string body(300, 'd');
  offer("2.2.0", body);
  serve_file(body, false);
  ASSERT_TRUE(call("check_for_update").ok);
  framework::testing::end_loop(app);  // no page: the progress emits fail, the download goes on
  const auto seq = testing::last_seq();

  auto reply = call("install_update");
  // A kept artifact goes under the cache folder's `updates` directory, and the reply carries its
  // path.
  const fs::path kept = *app.path().cache_dir() / "updates" / "Corvane.AppImage";
  EXPECT_EQ(reply, (framework::Response{true, base::json::Json({{"artifact", kept.string()}}).dump()}));
  EXPECT_EQ(file_text(kept), body);
  EXPECT_EQ(file_text(appimage), "old");
  EXPECT_FALSE(framework::testing::restart_requested(app));
  for (const auto& e : progress()) EXPECT_TRUE(e.ends_with(R"(,"total":null})")) << e;
  auto warnings = testing::entries_since(seq, "corvane_lib::update");
  ASSERT_FALSE(warnings.empty());
  EXPECT_TRUE(warnings[0].message.starts_with("failed to emit update-progress: ")) << warnings[0].message;
}

TEST_F(Update, AFailedInstallDropsTheOffer) {
  offer("2.2.0", "signed");
  // The served bytes differ from the signed ones, so verification fails and the offer is dropped.
  serve_file("tampered");
  ASSERT_TRUE(call("check_for_update").ok);
  auto reply = call("install_update");
  EXPECT_FALSE(reply.ok);
  EXPECT_NE(reply.json.find("the signature does not match the file"), std::string::npos) << reply.json;
  EXPECT_EQ(file_text(appimage), "old");
  EXPECT_EQ(call("get_pending_update"), (framework::Response{true, "null"}));
  EXPECT_EQ(call("install_update"), (framework::Response{false, "\"no update to install\""}));

  // A build that does not know its package type refuses before downloading.
  app.state<PendingUpdate>().install.bundle_type = "";
  ASSERT_TRUE(call("check_for_update").ok);
  // Because the request count is unchanged after the refusal, no download was attempted.
  const size_t asked = service->request_count();
  EXPECT_EQ(call("install_update"), (framework::Response{false, base::json::Json(cvn::selfupdate::kCannotReplace).dump()}));
  EXPECT_EQ(service->request_count(), asked);
}

}  // namespace
}  // namespace corvane
