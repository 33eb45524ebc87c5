/*
 * Keeps the Vexa account in memory and in its file: setup reads the file into AccountStore,
 * sign-in asks the production origin for a token then saves and stores it, and sign-out or the
 * clear step forget it and delete the files. Replies carry only the account name.
 */
#include "app/vexa/vexa_account.h"

#include "app/common/files.h"
#include "app/vexa/vexa_service.h"
#include "base/activity_log.h"
#include "base/atomic_write.h"
#include "base/json_file.h"
#include "cvn/cloud/account.h"
#include "framework/paths.h"

namespace corvane {

namespace {

constexpr std::string_view kLog = "corvane_lib::vexa_account";

std::expected<AccountInfo, std::string> sign_in(const std::string& phrase, AccountStore& store,
                                                const VexaService& service) {
  auto account = cvn::cloud::sign_in(service.origins.production, phrase, *service.clock);
  // A refused sign-in is logged with the error text, which is also returned; the store is left as
  // it was.
  if (!account) {
    std::string text = account.error().text();
    base::push_log_entry(base::LogLevel::Warn, kVexaActivity, "Couldn't sign in to Vexa", text);
    return std::unexpected(std::move(text));
  }
  // Saved before the memory changes; a failed save still signs in for this run.
  auto saved = framework::create_config_dir(store.path.parent_path());
  // The write is tried only when the folder exists or was created; either error ends up in saved.
  if (saved)
    saved = base::atomic_write(store.path, cvn::cloud::account_file_text(account->token, account->user.name),
                               base::FileMode::Secret);
  *store.account.write() = Stored{account->token, account->user.name};
  if (!saved)
    base::push_log_entry(base::LogLevel::Warn, kVexaActivity, "Couldn't save the Vexa sign-in", saved.error().text());
  base::push_log_entry(base::LogLevel::Info, kVexaActivity, "Signed in to Vexa");
  return AccountInfo{std::move(account->user.name)};
}

}  // namespace

// Copies the token under a read lock, so the caller holds no lock afterwards.
std::optional<std::string> AccountStore::token() const {
  auto guard = account.read();
  if (!*guard) return std::nullopt;
  return (*guard)->token;
}

std::expected<void, base::IoError> AccountStore::clear() {
  // Memory is reset first, so a failed file removal still leaves this run signed out.
  account.write()->reset();
  if (auto r = remove_file(base::json_tmp_path(path)); !r) return r;
  return remove_file(path);
}

CommandRows vexa_account_commands() {
  using base::json::Json;
  const State<AccountStore> store{"store"};
  CommandRows rows;
  rows.push_back(command<std::optional<AccountInfo>>(
      "vexa_account", Pool::Main,
      [](AccountStore& account) -> std::optional<AccountInfo> {
        auto guard = account.account.read();
        if (!*guard) return std::nullopt;
        return AccountInfo{(*guard)->name};
      },
      store));
  rows.push_back(command<AccountInfo>("vexa_sign_in", Pool::Blocking, sign_in, Arg<std::string>{"phrase"}, store,
                                      State<VexaService>{"service"}));
  rows.push_back(command<void>(
      "vexa_sign_out", Pool::Main,
      [](AccountStore& account) -> CommandResult {
        // Only a file error stops the sign-out; the success entry is logged after both files are
        // gone.
        if (auto r = account.clear(); !r) return std::unexpected(r.error().text());
        base::push_log_entry(base::LogLevel::Info, kVexaActivity, "Signed out of Vexa");
        return nullptr;
      },
      store));
  return rows;
}

std::optional<Stored> account_from_file(std::optional<Stored> stored) {
  // For {"token": "", "name": "A"} this gives none, so an empty token counts as signed out; a
  // missing record stays missing.
  if (stored && stored->token.empty()) return std::nullopt;
  return stored;
}

std::expected<void, std::string> setup_vexa_account(const framework::App& app) {
  auto config = app.path().config_dir();
  if (!config) return std::unexpected(config.error().text());
  auto path = *config / "vexa-account.json";
  // The store is registered whatever the file held, with no account when the read gives none.
  auto stored = account_from_file(base::read_json_file_or_warn<Stored>(path, kLog));
  app.emplace<AccountStore>(path, std::move(stored));
  return {};
}

void clear_vexa_account(const framework::App& app, std::vector<std::string>& failures) {
  record_failure(failures, "Vexa sign-in", app.state<AccountStore>().clear());
}

}  // namespace corvane
