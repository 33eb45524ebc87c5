#pragma once
// Signing in to Vexa: a sign-in phrase from the web site becomes a token and the account's name;
// and the account file's exact bytes.

#include <expected>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "cvn/cloud/service.h"

namespace cvn::cloud {

// The sign-in reply: {"token": text, "user": {"name": text}} or the array forms.
struct AccountUser {
  std::string name;
};
struct Account {
  std::string token;
  AccountUser user;
};

// POSTs {"phrase": trimmed of Unicode white space} to "{production}/authenticate/auth_phrase_challenge". An empty phrase,
// a status 400 to 499 and an empty token are CodeRefused; other statuses outside 200 to 299 and
// client failures Unreachable; an unreadable reply Unexpected. Nothing is logged here.
[[nodiscard]] std::expected<Account, VexaError> sign_in(std::string_view production, std::string_view phrase,
                                                        base::Clock& clock = base::real_clock());

// The sign-in reply's body read: Unexpected when it is not the reply's form, CodeRefused for an
// empty token.
[[nodiscard]] std::expected<Account, VexaError> read_account_reply(std::string_view text);

// "vexa-account.json": four lines, two-space indent, "token" then "name", no final line feed.
std::string account_file_text(std::string_view token, std::string_view name);

}  // namespace cvn::cloud

template <>
struct base::json::Describe<cvn::cloud::AccountUser> {
  static constexpr std::string_view name = "AccountUser";
  static constexpr auto fields = std::tuple{field("name", &cvn::cloud::AccountUser::name)};
};

template <>
struct base::json::Describe<cvn::cloud::Account> {
  static constexpr std::string_view name = "Account";
  static constexpr auto fields = std::tuple{field("token", &cvn::cloud::Account::token, kRequired),
                                            field("user", &cvn::cloud::Account::user, kRequired)};
};
