#pragma once
// The signed-in Vexa account and its file "vexa-account.json".

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/boxed.h"
#include "app/command_result.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"

namespace corvane {

// The account file's record: {"token": text, "name": text} or [token, name].
struct Stored {
  std::string token;
  std::string name;
};

struct AccountStore {
  static constexpr std::string_view kTypePath = "corvane_lib::vexa_account::AccountStore";
  std::filesystem::path path;
  Boxed<base::Mutex<std::optional<Stored>>> account;

  // Forgets the account, then deletes the temporary sibling and the account file; files that do
  // not exist count as deleted. The first other error is returned and the account file is then not
  // tried.
  std::expected<void, base::IoError> clear();
};

// Command bodies.
CommandResult vexa_account(AccountStore& store);
CommandResult vexa_sign_in(std::string phrase, AccountStore& store);  // task

}  // namespace corvane

template <>
struct base::json::Describe<corvane::Stored> {
  static constexpr std::string_view name = "Stored";
  static constexpr auto fields = std::tuple{field("token", &corvane::Stored::token, kRequired),
                                            field("name", &corvane::Stored::name)};
};
