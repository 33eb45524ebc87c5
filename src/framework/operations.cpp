// The framework's own operations the page may call, as rows of the one command table. They keep
// the names the page knows them by ("plugin:<module>|<operation>") and are refused unless the
// context's allow-list names them for the calling window.

#include <filesystem>

#include "base/thread.h"
#include "framework/command.h"
#include "framework/internal.h"

namespace framework {

namespace {

// No choice gives null. A single-choice dialog gives its first path as a string, and a
// multiple-choice one gives an array, so {"/a", "/b"} gives ["/a", "/b"].
Json dialog_reply(const std::vector<std::filesystem::path>& chosen, bool multiple) {
  if (chosen.empty()) return nullptr;
  if (!multiple) return chosen.front().string();
  Json list = Json::array();
  for (const auto& p : chosen) list.push_back(p.string());
  return list;
}

detail::AppCore& core(const App& app) { return detail::AppAccess::core(app); }

}  // namespace

}  // namespace framework

// Names the JSON members of the page's filter objects for base::json's record reading, in the
// order the fields are listed.
template <>
struct base::json::Describe<framework::FileFilter> {
  static constexpr std::string_view name = "FileFilter";
  static constexpr auto fields = std::tuple{field("name", &framework::FileFilter::name),
                                            field("extensions", &framework::FileFilter::extensions)};
};

// The options object's members map onto these fields. An options object the reader refuses never
// reaches the dialog.
template <>
struct base::json::Describe<framework::OpenDialogOptions> {
  using O = framework::OpenDialogOptions;
  static constexpr std::string_view name = "OpenDialogOptions";
  static constexpr auto fields = std::tuple{field("title", &O::title), field("multiple", &O::multiple),
                                            field("directory", &O::directory), field("filters", &O::filters)};
};

// The dialog's answer: a path, a list of paths when several may be chosen, or null.
template <>
struct framework::TsName<framework::DialogChoice> {
  // Supplies the TypeScript type text for the dialog's result, since a JSON value alone would not
  // say which shapes it takes.
  static std::string ts(TsTypes&) { return "string | string[] | null"; }
};

namespace framework {

std::vector<CommandRow> framework_operations() {
  std::vector<CommandRow> rows;
  // The package metadata comes from the application context, read on the main pool.
  rows.push_back(command<std::string>("plugin:app|version", Pool::Main, [](const App& app) -> CommandResult {
    return Json(app.context().package.version);
  }, AppRef{}));
  rows.push_back(command<std::string>("plugin:app|name", Pool::Main, [](const App& app) -> CommandResult {
    return Json(app.context().package.name);
  }, AppRef{}));
  rows.push_back(command<std::string>("plugin:app|identifier", Pool::Main, [](const App& app) -> CommandResult {
    return Json(app.context().identifier);
  }, AppRef{}));

  rows.push_back(command<void>(
      "plugin:window|set_always_on_top", Pool::Main,
      [](bool value, const App& app) -> CommandResult {
        // Only the window labelled "main" is changed. With no such window the call still resolves
        // with null.
        if (auto window = app.window("main")) {
          if (auto done = window->set_always_on_top(value); !done) return std::unexpected(Json(done.error().text()));
        }
        return Json(nullptr);
      },
      Arg<bool>{"value"}, AppRef{}));

  rows.push_back(command<void>(
      "plugin:opener|open_url", Pool::Blocking,
      [](std::string url, const App& app) -> CommandResult {
        auto& c = core(app);
        // The allow-list is checked before the plugin's presence, so a URL outside it is refused
        // even when no opener is registered.
        if (!c.context.opener_allows(url)) return std::unexpected(Json(fmt::format("Not allowed to open url {}", url)));
        if (!c.opener) return std::unexpected(Json("the opener plugin is not registered"));
        if (auto opened = c.opener->open_url(url); !opened) return std::unexpected(Json(opened.error()));
        return Json(nullptr);
      },
      Arg<std::string>{"url"}, AppRef{}));
  rows.push_back(command<void>(
      "plugin:opener|reveal_item_in_dir", Pool::Blocking,
      [](std::string path, const App& app) -> CommandResult {
        auto& c = core(app);
        if (!c.opener) return std::unexpected(Json("the opener plugin is not registered"));
        if (auto shown = c.opener->reveal_item(path); !shown) return std::unexpected(Json(shown.error()));
        return Json(nullptr);
      },
      Arg<std::string>{"path"}, AppRef{}));

  rows.push_back(command<DialogChoice>(
      "plugin:dialog|open", Pool::Blocking,
      [](std::optional<OpenDialogOptions> options, const App& app) -> CommandResult {
        auto& c = core(app);
        if (!c.dialog) return std::unexpected(Json("the dialog plugin is not registered"));
        // Absent options read as defaults. `multiple` is copied before `open` is moved into the
        // dialog, so the reply does not read a moved-from value.
        OpenDialogOptions open = options.value_or(OpenDialogOptions{});
        bool multiple = open.multiple;
        auto chosen = c.dialog->blocking_open_file(std::move(open));
        if (!chosen) return std::unexpected(Json(chosen.error().text));
        return dialog_reply(*chosen, multiple);
      },
      Opt<OpenDialogOptions>{"options"}, AppRef{}));

  rows.push_back(command<void>(
      "plugin:event|emit", Pool::Main,
      [](std::string event, std::optional<Json> payload, const App& app) -> CommandResult {
        // An absent payload is sent as null. The event gets the payload as compact JSON text.
        auto sent = app.emit(event, base::json::dump_compact(payload.value_or(Json(nullptr))));
        if (!sent) return std::unexpected(Json(sent.error().text()));
        return Json(nullptr);
      },
      Arg<std::string>{"event"}, Opt<Json>{"payload"}, AppRef{}));

#ifdef CORVANE_E2E
  // Test builds only: emit an event from a thread other than the main loop's.
  auto e2e = command<void>(
      "plugin:e2e|emit_from_thread", Pool::Main,
      [](std::string event, std::optional<Json> payload, const App& app) -> CommandResult {
        // The thread captures its own copies of app, event and text because it is detached and
        // outlives this call. Its emit result is discarded.
        std::string text = base::json::dump_compact(payload.value_or(Json(nullptr)));
        auto thread = base::spawn_thread("framework-emit", base::kThreadStack,
                                         [app, event, text] { (void)app.emit(event, text); });
        if (!thread) return std::unexpected(Json(thread.error().text()));
        thread->detach();
        return Json(nullptr);
      },
      Arg<std::string>{"event"}, Opt<Json>{"payload"}, AppRef{});
  e2e.acl = false;
  rows.push_back(std::move(e2e));
#endif
  return rows;
}

}  // namespace framework
