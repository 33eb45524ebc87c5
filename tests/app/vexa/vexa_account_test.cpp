// The Vexa account through its commands: sign-in against a local service, the account file's
// bytes and modes, what the activity log says, and that the token goes nowhere else.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/common/settings.h"
#include "app/shell/setup.h"
#include "app/vexa/vexa_account.h"
#include "app/vexa/vexa_service.h"
#include "base/file.h"
#include "sim/fake_service.h"
#include "test_app.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::invoke;

constexpr std::string_view kSignInPath = "/authenticate/auth_phrase_challenge";
constexpr std::string_view kToken = "SECRET-TOKEN-7f3a";
constexpr std::string_view kRefused = "Vexa didn't accept that code. Get a new one and try again.";

// Keeps only the permission bits; if stat fails, the zeroed struct makes the result 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class VexaAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registered before setup, so setup keeps these origins.
    app.emplace<VexaService>(cvn::cloud::Origins{.production = production->origin(), .staging = staging->origin()});
    // The service state is placed before setup, so setup keeps these local origins instead of
    // registering its own.
    ASSERT_TRUE(setup(app));
    // Every later sign-in POST gets this token and user unless a test installs another reply.
    production->on("POST", std::string(kSignInPath),
                   sim::HttpReply::json(fmt::format(R"({{"token":"{}","user":{{"name":"Ana"}}}})", kToken)));
  }

  framework::Response call(std::string_view cmd, std::string_view args = "{}") {
    return invoke(app, std::string(cmd), args).get();
  }
  fs::path account_file() const { return t.config_dir() / "vexa-account.json"; }
  // Nothing the page or the activity log got names the token.
  void expect_token_kept(const std::vector<std::string>& replies) {
    // Checks every reply given and every message and detail in the whole activity log, not just
    // this test's entries.
    for (const auto& r : replies) EXPECT_EQ(r.find(kToken), std::string::npos) << r;
    for (const auto& e : base::ActivityLog::instance().snapshot().entries) {
      EXPECT_EQ(e.message.find(kToken), std::string::npos) << e.message;
      EXPECT_EQ(e.detail.value_or("").find(kToken), std::string::npos) << *e.detail;
    }
  }

  // Each test gets two fresh local services, so request counts start at zero.
  std::unique_ptr<sim::FakeService> production = sim::FakeService::start();
  std::unique_ptr<sim::FakeService> staging = sim::FakeService::start();
  testing::TestApp t;
  framework::App app = t.app();
};

TEST_F(VexaAccount, SignInSavesTheAccountPrivately) {
  bool folder_existed = fs::exists(t.config_dir());
  auto seq = testing::last_seq();
  // The phrase is trimmed of surrounding spaces and newlines before it is sent, as the recorded
  // body shows.
  auto reply = call("vexa_sign_in", R"({"phrase":"  pear plum \n"})");
  EXPECT_EQ(reply, (framework::Response{true, R"({"name":"Ana"})"}));

  EXPECT_EQ(production->requests().at(0).body, R"({"phrase":"pear plum"})");
  // The saved file is pretty-printed with two-space indentation, token before name, and leaves no
  // temporary file behind.
  EXPECT_EQ(base::read_file(account_file()).value_or(""),
            fmt::format("{{\n  \"token\": \"{}\",\n  \"name\": \"Ana\"\n}}", kToken));
  EXPECT_EQ(mode_of(account_file()), 0600u);
  // The folder's mode is checked only when sign-in created it; a folder made by setup keeps its
  // own mode.
  if (!folder_existed) {
    EXPECT_EQ(mode_of(t.config_dir()), 0700u);
  }
  EXPECT_FALSE(fs::exists(t.config_dir() / "vexa-account.json.tmp"));
  EXPECT_EQ(app.state<AccountStore>().token(), std::string(kToken));

  // A successful sign-in logs exactly one Info entry, with no detail.
  auto entries = testing::entries_since(seq, "corvane::vexa");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, base::LogLevel::Info);
  EXPECT_EQ(entries[0].message, "Signed in to Vexa");
  EXPECT_FALSE(entries[0].detail);

  auto account = call("vexa_account");
  EXPECT_EQ(account.json, R"({"name":"Ana"})");
  expect_token_kept({reply.json, account.json});

  // Signing out answers null, clears the account and deletes the file.
  EXPECT_EQ(call("vexa_sign_out").json, "null");
  EXPECT_EQ(call("vexa_account").json, "null");
  EXPECT_FALSE(fs::exists(account_file()));

  // Sign-in always uses the production origin; the staging switch only affects vexa_base_url.
  app.state<SettingsStore>().set_vexa_staging(true);  // signing in ignores the switch
  EXPECT_TRUE(call("vexa_sign_in", R"({"phrase":"again"})").ok);
  EXPECT_EQ(production->request_count(), 2u);
  EXPECT_EQ(staging->request_count(), 0u);
}

TEST_F(VexaAccount, FailedSignInChangesNothing) {
  ASSERT_TRUE(call("vexa_sign_in", R"({"phrase":"first"})").ok);
  auto before = base::read_file(account_file()).value_or("");
  struct Case {
    std::string name;
    std::optional<sim::HttpReply> reply;  // none: the phrase is blank and nothing is sent
    std::string phrase;
    std::string text;
  } cases[] = {
      {"blank phrase", std::nullopt, " \n ", std::string(kRefused)},
      {"refused code", sim::HttpReply::status_only(401), "x", std::string(kRefused)},
      {"empty token", sim::HttpReply::json(R"({"token":"","user":{}})"), "x", std::string(kRefused)},
      {"server error", sim::HttpReply::status_only(500), "x", "Could not reach Vexa: 500 Internal Server Error"},
      {"null user", sim::HttpReply::json(R"({"token":"t","user":null})"), "x",
       "Vexa returned something unexpected: invalid type: null, expected struct AccountUser at line 1 column 24"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the route for later calls; the blank-phrase case keeps the previous route
    // but sends nothing.
    if (c.reply) production->on("POST", std::string(kSignInPath), *c.reply);
    size_t sent = production->request_count();
    auto seq = testing::last_seq();
    auto reply = call("vexa_sign_in", base::json::Json{{"phrase", c.phrase}}.dump());
    EXPECT_EQ(reply, (framework::Response{false, base::json::Json(c.text).dump()}));
    // The request count grows by one exactly when the case has a reply to send.
    EXPECT_EQ(production->request_count(), sent + (c.reply ? 1 : 0));
    auto entries = testing::entries_since(seq, "corvane::vexa");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, base::LogLevel::Warn);
    EXPECT_EQ(entries[0].message, "Couldn't sign in to Vexa");
    EXPECT_EQ(entries[0].detail, c.text);
    // A failed sign-in keeps the earlier token in memory and the file byte for byte as it was.
    EXPECT_EQ(app.state<AccountStore>().token(), std::string(kToken)) << "the earlier account stays";
    EXPECT_EQ(base::read_file(account_file()).value_or(""), before);
  }
  expect_token_kept({});
}

TEST_F(VexaAccount, UnsavedSignInStillSignsIn) {
  // A folder at the account file's path makes the save's final rename fail, yet sign-in still
  // succeeds and logs the save warning before the success entry.
  fs::create_directories(account_file() / "inside");  // the rename cannot replace a folder
  auto seq = testing::last_seq();
  EXPECT_EQ(call("vexa_sign_in", R"({"phrase":"x"})").json, R"({"name":"Ana"})");
  auto entries = testing::entries_since(seq, "corvane::vexa");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, base::LogLevel::Warn);
  EXPECT_EQ(entries[0].message, "Couldn't save the Vexa sign-in");
  EXPECT_TRUE(entries[0].detail);
  EXPECT_EQ(entries[1].message, "Signed in to Vexa");
  EXPECT_EQ(app.state<AccountStore>().token(), std::string(kToken));
}

TEST(VexaBaseUrl, FollowsTheStagingSwitch) {
  testing::TestApp t;
  auto app = t.app();
  app.emplace<VexaService>(cvn::cloud::Origins{.production = "https://p.test", .staging = "https://s.test"});
  // Before setup there is no settings state, so only the production origin is returned; once
  // staging is on, both are returned, production first.
  EXPECT_EQ(vexa_base_url(app), (std::vector<std::string>{"https://p.test"})) << "no settings state: staging off";
  ASSERT_TRUE(setup(app));
  EXPECT_EQ(vexa_base_url(app), (std::vector<std::string>{"https://p.test"}));
  app.state<SettingsStore>().set_vexa_staging(true);
  EXPECT_EQ(vexa_base_url(app), (std::vector<std::string>{"https://p.test", "https://s.test"}));
}

}  // namespace
}  // namespace corvane
