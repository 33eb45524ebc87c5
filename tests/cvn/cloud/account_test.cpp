/*
 * Tests account sign-in against a local fake HTTP service: the exact JSON text written for an
 * account file, the request sign_in sends, how each kind of reply becomes a user name or a
 * user-facing error sentence, and that a blank phrase sends nothing. Each test starts its own
 * service; SignInReplies registers the same route once per case and relies on each later reply
 * replacing the earlier one.
 */
#include "cvn/cloud/account.h"

#include <gtest/gtest.h>

#include "sim/fake_service.h"

namespace {

// The one refusal sentence, reached by an empty token, by 401, 403 and 404 replies, and by a
// phrase that trims to nothing.
constexpr std::string_view kRefused = "Vexa didn't accept that code. Get a new one and try again.";
constexpr std::string_view kPath = "/authenticate/auth_phrase_challenge";

TEST(VexaAccount, AccountFileBytes) {
  EXPECT_EQ(cvn::cloud::account_file_text("t0k", "Ana"), "{\n  \"token\": \"t0k\",\n  \"name\": \"Ana\"\n}");
  EXPECT_EQ(cvn::cloud::account_file_text("a\"b\\c", "\x01 é"),
            "{\n  \"token\": \"a\\\"b\\\\c\",\n  \"name\": \"\\u0001 é\"\n}");
}

TEST(VexaAccount, SignInPostsTheTrimmedPhraseToProduction) {
  auto service = sim::FakeService::start();
  // The email and the extra top-level field must not stop parsing; unknown fields are ignored.
  service->on("POST", std::string(kPath),
              sim::HttpReply::json(R"({"token":"tok","user":{"name":"Ana","email":"a@b"},"extra":1})"));
  // Leading spaces and the trailing space and newline are stripped, as the body check below shows.
  auto account = cvn::cloud::sign_in(service->origin(), "  apple pear \n");
  ASSERT_TRUE(account) << account.error().text();
  EXPECT_EQ(account->token, "tok");
  EXPECT_EQ(account->user.name, "Ana");
  auto req = service->requests().at(0);
  EXPECT_EQ(req.body, R"({"phrase":"apple pear"})");
  std::vector<std::string> names;
  // Names are compared in order, so any added, dropped or reordered header fails the test.
  for (const auto& [name, value] : req.headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"host", "accept", "content-type", "content-length"}));
  EXPECT_EQ(req.header("content-type"), "application/json");
}

TEST(VexaAccount, SignInReplies) {
  auto service = sim::FakeService::start();
  struct Case {
    std::string name;
    sim::HttpReply reply;
    // For a success the expected user name, otherwise the whole error text, or only its start when
    // prefix is set.
    std::string result;  // the name, or the error text (a prefix when `prefix`)
    bool ok;
    bool prefix = false;
  } cases[] = {
      {"empty user", sim::HttpReply::json(R"({"token":"t","user":{}})"), "", true},
      {"array forms", sim::HttpReply::json(R"(["t",["Bo"]])"), "Bo", true},
      {"empty token", sim::HttpReply::json(R"({"token":"","user":{"name":"x"}})"), std::string(kRefused), false},
      {"401", sim::HttpReply::status_only(401), std::string(kRefused), false},
      {"403", sim::HttpReply::status_only(403), std::string(kRefused), false},
      {"404", sim::HttpReply::status_only(404), std::string(kRefused), false},
      {"500", sim::HttpReply::json("{}", 500), "Could not reach Vexa: 500 Internal Server Error", false},
      {"not JSON", sim::HttpReply::text("<html>"), "Vexa returned something unexpected: ", false, true},
      {"no user", sim::HttpReply::json(R"({"token":"t"})"), "Vexa returned something unexpected: missing field `user`",
       false, true},
      {"no token", sim::HttpReply::json(R"({"user":{}})"),
       "Vexa returned something unexpected: missing field `token`", false, true},
      {"null user", sim::HttpReply::json(R"({"token":"t","user":null})"),
       "Vexa returned something unexpected: invalid type: null, expected struct AccountUser", false, true},
      {"short array", sim::HttpReply::json(R"(["t"])"),
       "Vexa returned something unexpected: invalid length 1, expected struct Account with 2 elements", false, true},
      {"trailing text", sim::HttpReply::json(R"({"token":"t","user":{}} x)"),
       "Vexa returned something unexpected: trailing characters", false, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->on("POST", std::string(kPath), c.reply);
    auto r = cvn::cloud::sign_in(service->origin(), "phrase");
    // On a mismatch, prints whichever of name or error text came back.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? r->user.name : r.error().text());
    std::string got = r ? r->user.name : r.error().text();
    // "not JSON" checks only the fixed prefix, so whatever follows the colon is not checked.
    if (c.prefix) {
      EXPECT_TRUE(got.starts_with(c.result)) << got;
    } else {
      EXPECT_EQ(got, c.result);
    }
  }
}

TEST(VexaAccount, EmptyPhraseSendsNothing) {
  auto service = sim::FakeService::start();
  auto r = cvn::cloud::sign_in(service->origin(), " \n\t ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kRefused);
  // Zero requests shows the refusal happens before any connection is made.
  EXPECT_EQ(service->request_count(), 0u);
}

}  // namespace
