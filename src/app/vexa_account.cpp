/*
 * Keeps the signed-in account in an AccountStore that setup builds from "vexa-account.json" in the
 * config folder, and exposes it through three command rows. Setup has to place that state before
 * the commands or clear_vexa_account reach it through the app. Signing out and clearing both go
 * through AccountStore::clear.
 */
#include "app/vexa_account.h"

#include "app/files.h"
#include "base/json_file.h"
#include "base/activity_log.h"
#include "base/atomic_write.h"

namespace corvane {

std::expected<void, base::IoError> AccountStore::clear() {
  // The in-memory account is forgotten first, so the program no longer holds it even when a
  // deletion below fails.
  account.lock()->reset();
  // The temporary sibling is named by json_tmp_path, the name the atomic writer uses for its JSON
  // stores, so a leftover from an earlier failed write goes too.
  if (auto r = remove_file(base::json_tmp_path(path)); !r) return r;
  return remove_file(path);
}

CommandRows vexa_account_commands() {
  using base::json::Json;
  const State<AccountStore> store{"store"};
  CommandRows rows;
  rows.push_back(command<Json>("vexa_account", Pool::Main, [](AccountStore&) { return unavailable("vexa_account"); }, store));
  rows.push_back(command<Json>(
      "vexa_sign_in", Pool::Blocking, [](std::string, AccountStore&) { return unavailable("vexa_sign_in"); },
      Arg<std::string>{"phrase"}, store));
  rows.push_back(command<void>(
      "vexa_sign_out", Pool::Main,
      [](AccountStore& account) -> CommandResult {
        // A failed deletion becomes the command's error text, and then no log entry is written.
        if (auto r = account.clear(); !r) return std::unexpected(r.error().text());
        base::push_log_entry(base::new_log_entry(base::LogLevel::Info, "corvane::vexa", "Signed out of Vexa"));
        return nullptr;
      },
      store));
  return rows;
}

std::expected<void, std::string> setup_vexa_account(const framework::App& app) {
  auto config = app.path().config_dir();
  // Only a missing config folder fails setup; the account file's content never does.
  if (!config) return std::unexpected(config.error().text());
  auto path = *config / "vexa-account.json";
  auto stored = base::read_json_file_or_warn<Stored>(path, "corvane_lib::vexa_account");
  app.emplace<AccountStore>(path, std::move(stored));
  return {};
}

void clear_vexa_account(const framework::App& app, std::vector<std::string>& failures) {
  record_failure(failures, "Vexa sign-in", app.state<AccountStore>().clear());
}

}  // namespace corvane
