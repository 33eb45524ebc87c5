// The focused-application watch in the application: which backend runs, what the page hears of
// focus changes, and the installed and running applications it lists. Backends are stand-ins that
// report through the same sink the real ones use.
#include "app/desktop/appwatch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/common/events.h"
#include "desktop_tree.h"
#include "test_app.h"

namespace corvane {
namespace {

using appwatch_test::application;
using appwatch_test::DesktopTree;
namespace aw = cvn::appwatch;

// Three stand-in backends under the real keys and names: each fails with its text, or starts and
// hands its sink to the test (after reporting `at_start`, as a backend reports the state it finds).
struct Backends {
  // Each error, when set, makes that backend's starter fail with its text instead of starting.
  std::optional<std::string> wlr_error, niri_error, x11_error;
  // A starting backend reports this focus through its sink before the starter returns.
  std::optional<aw::Window> at_start;
  // Keys of the starters called, in call order, so a test can check which backends were tried.
  std::vector<std::string> tried;
  // Holds the sink of the backend that started; it stays empty when every starter failed.
  std::optional<aw::WatchSink> sink;

  std::vector<WatchBackend> table() {
    // The error is captured by pointer, so it is read when the backend starts, not when the table
    // is built; the Backends must outlive every start.
    auto starter = [this](std::string key, std::optional<std::string>* error) {
      return [this, key, error](aw::WatchSink s) -> std::expected<void, std::string> {
        tried.push_back(key);
        // A failing backend returns before keeping the sink, so `sink` stays empty for it.
        if (*error) return std::unexpected(**error);
        // Reported before the sink is kept and before start returns, which is what "reported
        // before the task ran" checks.
        if (at_start) s.set_focus(*at_start);
        sink = std::move(s);
        return {};
      };
    };
    // Table order is the order of the automatic search: wlr, then niri, then x11. The middle
    // strings are the names used in the Unavailable reason.
    return {{"wlr", "wlr-foreign-toplevel", Backend::WlrForeignToplevel, starter("wlr", &wlr_error)},
            {"niri", "niri IPC", Backend::Niri, starter("niri", &niri_error)},
            {"x11", "X11", Backend::X11, starter("x11", &x11_error)}};
  }
};

struct Watch {
  explicit Watch(Backends& backends) : table(backends.table()) {
    // Viewer declares StartupWMClass viewer-bin, so a window of class viewer-bin resolves to
    // org.example.Viewer.
    tree.write("share/applications/org.example.Viewer.desktop", application("Viewer", "StartupWMClass=viewer-bin\n"));
    tree.write("share/applications/xterm.desktop", application("XTerm"));
    // Every event the app emits arrives on `sent` as a (name, payload) pair through the EventTap.
    auto [tx, rx] = base::channel<std::pair<std::string, std::string>>();
    app.emplace<EventTap>(std::move(tx));
    sent = std::move(rx);
  }
  void start(std::optional<std::string> variable = std::nullopt) {
    // Set only when given, so an empty string still sets the variable; the "empty counts as unset"
    // row depends on that.
    if (variable) tree.env["CVN_APPWATCH_BACKEND"] = *variable;
    start_appwatch(app, AppWatchStart{.sources = tree.sources(), .backends = table});
  }
  std::string call(const char* command) { return testing::invoke(app, command, "{}").get().json; }
  // The next "active-app" payload (a bounded wait for the task, not a measurement).
  std::string next_active_app() {
    // Events with other names are skipped; after 10 seconds with no event it returns "nothing", so
    // the expectation fails with a readable value.
    while (auto event = sent.recv_for(std::chrono::seconds(10)))
      if (event->first == "active-app") return event->second;
    return "nothing";
  }

  DesktopTree tree;
  std::vector<WatchBackend> table;
  testing::TestApp t;
  // `t` is declared above this member, so it is built before `t.app()` runs here.
  framework::App app = t.app();
  base::Receiver<std::pair<std::string, std::string>> sent;
};

TEST(AppWatch, ChoosesTheBackend) {
  struct Row {
    const char* name;
    std::optional<std::string> variable;
    std::optional<std::string> wlr_error, niri_error, x11_error;
    std::vector<std::string> tried;
    std::string tracking;
  };
  // The reason lists each failure as "name: error", joined by "; ", e.g. "wlr-foreign-toplevel: a;
  // niri IPC: b; X11: c)".
  const std::string none = "this desktop session offers no way to report the focused window (";
  auto unavailable = [](const std::string& reason) { return R"({"Unavailable":{"reason":")" + reason + R"("}})"; };
  const std::vector<Row> rows{
      {"the first that starts", std::nullopt, "no compositor", "no socket", std::nullopt, {"wlr", "niri", "x11"},
       R"({"Active":{"backend":"X11"}})"},
      {"named, in another case", "Niri", std::nullopt, std::nullopt, std::nullopt, {"niri"}, R"({"Active":{"backend":"Niri"}})"},
      {"named and failing", "X11", std::nullopt, std::nullopt, "no display", {"x11"},
       unavailable(none + "X11: no display)")},
      {"named but unknown", "wayland", std::nullopt, std::nullopt, std::nullopt, {},
       unavailable("no backend named by CVN_APPWATCH_BACKEND")},
      {"empty counts as unset", "", "a", "b", "c", {"wlr", "niri", "x11"},
       unavailable(none + "wlr-foreign-toplevel: a; niri IPC: b; X11: c)")},
      {"not UTF-8 counts as unset", "x1\xff", std::nullopt, std::nullopt, std::nullopt, {"wlr"},
       R"({"Active":{"backend":"WlrForeignToplevel"}})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh Backends and Watch per row keeps `tried` and the sink from carrying over.
    Backends backends{.wlr_error = row.wlr_error, .niri_error = row.niri_error, .x11_error = row.x11_error};
    Watch watch(backends);
    watch.start(row.variable);
    EXPECT_EQ(backends.tried, row.tried);
    // No row sets at_start, so app is null in each answer.
    EXPECT_EQ(watch.call("get_active_app"), R"({"app":null,"tracking":)" + row.tracking + "}");
  }
}

// Only changes of the resolved application reach the page; the state follows them.
TEST(AppWatch, FocusChangesReachThePage) {
  // The first backend, wlr, starts and reports xterm during start.
  Backends backends{.at_start = aw::Window{"xterm", "XTerm"}};
  Watch watch(backends);
  watch.start();
  ASSERT_TRUE(backends.sink);
  EXPECT_EQ(watch.next_active_app(), R"({"ActiveChanged":"xterm"})") << "reported before the task ran";
  const aw::WatchSink& sink = *backends.sink;
  // viewer-bin and the desktop id both resolve to org.example.Viewer, so only the first sends an
  // event. "  some tool " is trimmed, and a null focus sends null: three events in all.
  sink.set_focus({"viewer-bin"});
  sink.set_focus({"org.example.Viewer.desktop"});  // another window of the same application
  sink.set_focus({"  some tool "});
  sink.publish_focus(std::nullopt);
  EXPECT_EQ(watch.next_active_app(), R"({"ActiveChanged":"org.example.Viewer"})");
  EXPECT_EQ(watch.next_active_app(), R"({"ActiveChanged":"some tool"})");
  EXPECT_EQ(watch.next_active_app(), R"({"ActiveChanged":null})");
  EXPECT_EQ(watch.call("get_active_app"), R"({"app":null,"tracking":{"Active":{"backend":"WlrForeignToplevel"}}})");
  sink.set_focus({"xterm"});
  EXPECT_EQ(watch.next_active_app(), R"({"ActiveChanged":"xterm"})");
  EXPECT_EQ(watch.call("get_active_app"), R"({"app":"xterm","tracking":{"Active":{"backend":"WlrForeignToplevel"}}})");
  // Drops the sink while the Watch still exists; backends is declared first, so it is destroyed
  // after watch.
  backends.sink.reset();
}

TEST(AppWatch, ListsInstalledAndRunningApplications) {
  Backends backends;
  Watch watch(backends);
  watch.start();
  const std::string viewer =
      R"({"id":"org.example.Viewer","name":"Viewer","icon":null,"startup_wm_class":"viewer-bin"})";
  const std::string xterm = R"({"id":"xterm","name":"XTerm","icon":null,"startup_wm_class":null})";
  EXPECT_EQ(watch.call("list_apps"), "[" + viewer + "," + xterm + "]");
  EXPECT_EQ(watch.call("list_running_apps"), "[]");
  // The blank second field of Zed, the empty entry and the padding of Some Tool are dropped.
  // viewer-bin and org.example.Viewer collapse into one Viewer entry, leaving five.
  backends.sink->set_windows(
      {{"xterm"}, {"Zed", " "}, {"viewer-bin"}, {"org.example.Viewer"}, {""}, {"  Some Tool  "}, {"apple"}});
  // In the order of the lower-cased names: "apple" first.
  EXPECT_EQ(watch.call("list_running_apps"),
            std::string("[") + R"({"id":"apple","name":"apple","icon":null,"startup_wm_class":null},)" +
                R"({"id":"Some Tool","name":"Some Tool","icon":null,"startup_wm_class":null},)" + viewer + "," + xterm +
                R"(,{"id":"Zed","name":"Zed","icon":null,"startup_wm_class":null}])");
  backends.sink.reset();
}

TEST(AppWatch, WithoutABackend) {
  // With every starter failing, no sink is kept. Running apps stay empty, while installed apps
  // still come from the desktop files.
  Backends backends{.wlr_error = "a", .niri_error = "b", .x11_error = "c"};
  Watch watch(backends);
  watch.start();
  EXPECT_EQ(watch.call("list_running_apps"), "[]");
  EXPECT_NE(watch.call("list_apps"), "[]");
}

}  // namespace
}  // namespace corvane
