#pragma once
// The signed-in Vexa account and its file "vexa-account.json".
//
// The token is a bearer secret: it stays on this side (no reply carries it, no log entry names it)
// and its file is written 0600, in a folder created 0700.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/command_result.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "framework/app.h"

namespace corvane {

// The account file's record: {"token": text, "name": text} or [token, name].
struct Stored {
  std::string token;
  std::string name;
};

// What the interface learns of the account.
struct AccountInfo {
  std::string name;
};

struct AccountStore {
  static constexpr std::string_view kTypePath = "corvane_lib::vexa_account::AccountStore";
  std::filesystem::path path;
  base::RwLock<std::optional<Stored>> account;

  // A copy of the token, none while signed out.
  [[nodiscard]] std::optional<std::string> token() const;

  // Forgets the account, then deletes the temporary sibling and the account file; files that do
  // not exist count as deleted. The first other error is returned and the account file is then not
  // tried.
  std::expected<void, base::IoError> clear();
};

// vexa_account, vexa_sign_in (waits on the service), vexa_sign_out.
CommandRows vexa_account_commands();

// The account of a file's bytes: none for an empty token. (An unparsable file is the caller's.)
std::optional<Stored> account_from_file(std::optional<Stored> stored);

// Setup step: registers `AccountStore` with the account read from "vexa-account.json".
std::expected<void, std::string> setup_vexa_account(const framework::App& app);

// Clear step "Vexa sign-in": the account and its file.
void clear_vexa_account(const framework::App& app, std::vector<std::string>& failures);

}  // namespace corvane

template <>
struct base::json::Describe<corvane::Stored> {
  static constexpr std::string_view name = "Stored";
  static constexpr auto fields = std::tuple{field("token", &corvane::Stored::token, kRequired),
                                            field("name", &corvane::Stored::name)};
};

template <>
struct base::json::Describe<corvane::AccountInfo> {
  static constexpr std::string_view name = "AccountInfo";
  static constexpr auto fields = std::tuple{field("name", &corvane::AccountInfo::name)};
};
