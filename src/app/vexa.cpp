/*
 * Lists the four Vexa commands, each taking its arguments and states but answering only as
 * unavailable, and provides the setup and clear steps for the service cache folder and the
 * private-layout set. clear_vexa_cache reads the registered Cache, so setup_vexa_cache must have
 * succeeded first.
 */
#include "app/vexa.h"

#include "app/files.h"
#include "app/vexa_account.h"
#include "base/atomic_write.h"

namespace corvane {

CommandRows vexa_commands() {
  using base::json::Json;
  // One State row named "cache" is shared by all four command rows.
  const State<Cache> cache{"cache"};
  CommandRows rows;
  rows.push_back(command<Json>(
      "get_layout", Pool::Blocking,
      [](std::string, std::string, std::string, Cache&, AccountStore&, PrivateLayouts&, const framework::App&) {
        return unavailable("get_layout");
      },
      Arg<std::string>{"layoutId"}, Arg<std::string>{"revisionId"}, Arg<std::string>{"geometry"}, cache,
      State<AccountStore>{"account"}, State<PrivateLayouts>{"private"}, AppRef{}));
  rows.push_back(command<Json>(
      "get_metadata", Pool::Blocking, [](Cache&, const framework::App&) { return unavailable("get_metadata"); }, cache,
      AppRef{}));
  rows.push_back(command<Json>(
      "get_key_icon", Pool::Blocking,
      [](std::string, std::string, Cache&, const framework::App&) { return unavailable("get_key_icon"); },
      Arg<std::string>{"icon"}, Arg<std::string>{"theme"}, cache, AppRef{}));
  rows.push_back(command<Json>(
      "flash_check_vexa", Pool::Blocking, [](Cache&, const framework::App&) { return unavailable("flash_check_vexa"); },
      cache, AppRef{}));
  return rows;
}

std::expected<void, std::string> setup_vexa_cache(const framework::App& app) {
  auto dir = app.path().cache_dir();
  // Without a cache directory nothing is registered, and the path error's text is the step's
  // failure.
  if (!dir) return std::unexpected(dir.error().text());
  app.emplace<Cache>(*dir);
  return {};
}

void setup_private_layouts(const framework::App& app) { app.emplace<PrivateLayouts>(); }

void clear_vexa_cache(const framework::App& app, std::vector<std::string>& failures) {
  const auto& cache = app.state<Cache>().dir;
  // in_order stops at the first failed removal; the temporary sibling goes before metadata.json
  // itself.
  record_failure(failures, "Vexa cache",
                 in_order([&] { return remove_tree(cache / "layouts"); }, [&] { return remove_tree(cache / "icons"); },
                          [&] { return remove_file(base::json_tmp_path(cache / "metadata.json")); },
                          [&] { return remove_file(cache / "metadata.json"); }));
}

std::string safe_file_part(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    bool ascii_alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Each byte is tested alone: ASCII letters and digits are kept, and any other lead byte writes
    // one "_". For "é-1" (bytes C3 A9 2D 31), C3 gives "_", A9 is skipped and "-" gives "_", so
    // the result is "__1"; empty text gives empty text.
    if (ascii_alnum)
      out.push_back(static_cast<char>(c));
    else if ((c & 0xC0) != 0x80)  // continuation bytes belong to the character already replaced
      out.push_back('_');
  }
  return out;
}

}  // namespace corvane
