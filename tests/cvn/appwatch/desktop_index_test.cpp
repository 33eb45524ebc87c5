// The catalogue of installed applications on small desktop trees, its index, and the icon lookup;
// checked against GLib's application list and python-xdg's icon lookup where the rules agree.
#include "cvn/appwatch/desktop_index.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cvn/appwatch/icon_theme.h"
#include "desktop_tree.h"
#include "sim/log_capture.h"

namespace cvn::appwatch {
namespace {

using appwatch_test::application;
using appwatch_test::DesktopTree;
namespace fs = std::filesystem;

std::vector<std::string> ids(const std::vector<AppInfo>& apps) {
  std::vector<std::string> out;
  for (const auto& app : apps) out.push_back(app.id);
  return out;
}

const AppInfo* find_app(const Catalogue& catalogue, const std::string& id) {
  for (const auto& app : catalogue.apps)
    if (app.id == id) return &app;
  return nullptr;
}

// Runs `command` and parses what it prints as JSON.
nlohmann::json run_json(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return nullptr;
  std::string out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return nlohmann::json::parse(out, nullptr, false);
}

TEST(ApplicationFolders, FromTheEnvironment) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> folders;
  };
  const std::vector<std::string> fixed{"/fp", "/snap"};
  const std::vector<Row> rows{
      {"data home and dirs", {{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}, {"XDG_DATA_DIRS", "/a::/b/"}},
       {"/d/applications", "/a/applications", "/b/applications", "/d/flatpak/exports/share/applications"}},
      {"home only", {{"HOME", "/h"}, {"XDG_DATA_HOME", ""}},
       {"/h/.local/share/applications", "/usr/local/share/applications", "/usr/share/applications",
        "/h/.local/share/flatpak/exports/share/applications"}},
      {"nothing", {}, {"/usr/local/share/applications", "/usr/share/applications"}},
      {"dirs not UTF-8", {{"XDG_DATA_DIRS", "/\xff"}}, {"/usr/local/share/applications", "/usr/share/applications"}},
      {"repeats", {{"XDG_DATA_HOME", "/usr/share"}, {"XDG_DATA_DIRS", "/usr//share:/usr/share:/fp/.."}},
       {"/usr/share/applications", "/fp/../applications", "/usr/share/flatpak/exports/share/applications"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CatalogueSources sources{.env = [&](const char* name) -> std::optional<std::string> {
                               auto it = row.env.find(name);
                               return it == row.env.end() ? std::nullopt : std::optional(it->second);
                             },
                             .flatpak_applications = "/fp",
                             .snap_applications = "/snap"};
    std::vector<std::string> want = row.folders;
    want.insert(want.end(), fixed.begin(), fixed.end());
    std::vector<std::string> got;
    for (const auto& folder : application_folders(sources)) got.push_back(folder.string());
    EXPECT_EQ(got, want);
  }
}

TEST(ApplicationFolders, CurrentDesktops) {
  for (const auto& [value, names] : std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>>{
           {"ubuntu:GNOME", {"ubuntu", "GNOME"}}, {":KDE::", {"KDE"}}, {std::nullopt, {}}, {"GN\xffME", {}}}) {
    CatalogueSources sources{.env = [&](const char*) { return value; }};
    EXPECT_EQ(current_desktops(sources), names);
  }
}

// Ids, shadowing, links and the desktop filters on one tree.
TEST(Catalogue, ReadsTheTree) {
  DesktopTree tree;
  tree.env["XDG_CURRENT_DESKTOP"] = "ubuntu:GNOME:KDE";
  tree.write("share/applications/gone.desktop", application("Gone"));
  tree.write("home/.local/share/applications/gone.desktop", application("Gone", "Hidden=true\n"));
  tree.write("share/applications/kde/viewer.desktop", application("Viewer", "Icon=/nowhere/viewer.png\n"));
  tree.write("share/applications/a.desktop", application("zeta", "Icon=\nStartupWMClass=Zeta\n"));
  tree.write("share/applications/b.desktop", application("Alpha", "OnlyShowIn=KDE;\n"));
  tree.write("share/applications/c.desktop", application("alpha", "NotShowIn=GNOME;\n"));
  tree.write("share/applications/d.desktop", application("\xc3\x89lan", "Icon=" + tree.root.string() + "/share/applications/d.desktop\n"));
  tree.write("share/applications/notes.txt", application("Text"));
  // A file or folder name that is not UTF-8 gives no id: the file is left out.
  tree.write("share/applications/caf\xe9.desktop", application("Latin-1 name"));
  tree.write("share/applications/caf\xe9/menu.desktop", application("Latin-1 folder"));
  tree.write("var/snap/applications/snap.desktop", application("Snap"));
  tree.write("outside/linked.desktop", application("Linked"));
  fs::create_directory_symlink(tree.root / "outside", tree.root / "share/applications/out");
  fs::create_directory_symlink(tree.root / "share/applications", tree.root / "share/applications/kde/loop");
  // Another name for a folder of the tree: both names are read, only the way back up is not.
  fs::create_directory_symlink(tree.root / "share/applications/kde", tree.root / "share/applications/alias");

  const Catalogue catalogue = build_catalogue(tree.sources());
  EXPECT_EQ(ids(catalogue.apps),
            (std::vector<std::string>{"b", "out-linked", "snap", "alias-viewer", "kde-viewer", "a", "d"}));
  const AppInfo* viewer = find_app(catalogue, "kde-viewer");
  ASSERT_NE(viewer, nullptr);
  EXPECT_EQ(viewer->icon, (AppIcon{.name = "/nowhere/viewer.png", .path = std::nullopt}));
  EXPECT_EQ(find_app(catalogue, "a")->icon, std::nullopt);
  EXPECT_EQ(find_app(catalogue, "a")->startup_wm_class, "Zeta");
  EXPECT_EQ(find_app(catalogue, "d")->icon->path, tree.root.string() + "/share/applications/d.desktop");

  tree.env.erase("XDG_CURRENT_DESKTOP");
  EXPECT_EQ(ids(build_catalogue(tree.sources()).apps),
            (std::vector<std::string>{"c", "out-linked", "snap", "alias-viewer", "kde-viewer", "a", "d"}));
}

// Folders that link to the next one twice, 24 levels deep: every way through is a new name, 2^24 of
// them. The scan reads at most 4,096 folders, lists what it read once each, and says where it
// stopped.
TEST(Catalogue, BoundsFoldersLinkedManyTimes) {
  DesktopTree tree;
  tree.write("home/.local/share/applications/first.desktop", application("First"));
  tree.write("share/applications/top.desktop", application("Top"));
  constexpr int kLevels = 24;
  for (int level = 1; level <= kLevels; ++level) {
    const fs::path folder = tree.root / ("chain/" + std::to_string(level));
    tree.write(folder / ("level" + std::to_string(level) + ".desktop"), application("Level"));
    const fs::path from = level == 1 ? tree.root / "share/applications" : tree.root / ("chain/" + std::to_string(level - 1));
    fs::create_directory_symlink(folder, from / "a");
    fs::create_directory_symlink(folder, from / "b");
  }
  auto& log = sim::LogCapture::get();
  log.clear();

  // Before the bound this ran for hours: the guard turns that into a failure instead of a hang.
  std::packaged_task<Catalogue()> scan([sources = tree.sources()] { return build_catalogue(sources); });
  auto done = scan.get_future();
  std::thread scanning(std::move(scan));
  if (done.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
    ADD_FAILURE() << "the scan of " << kLevels << " levels of linked folders did not end";
    std::fflush(stdout);
    std::_Exit(1);  // the scanning thread cannot be stopped
  }
  scanning.join();
  const Catalogue catalogue = done.get();

  EXPECT_LE(catalogue.folders_read, 4096u);
  EXPECT_GE(catalogue.folders_read, 4000u);
  const std::vector<std::string> listed = ids(catalogue.apps);
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), listed.size());
  EXPECT_NE(find_app(catalogue, "first"), nullptr);
  EXPECT_NE(find_app(catalogue, "top"), nullptr);
  // The scan goes down one way to the end before it turns back: every level is listed.
  for (int level = 1; level <= kLevels; ++level) {
    SCOPED_TRACE(level);
    const std::string suffix = "-level" + std::to_string(level);
    EXPECT_TRUE(std::ranges::any_of(listed, [&](const std::string& id) { return id.ends_with(suffix); }));
  }
  const std::string warning = "2 corvane_lib::appwatch stopped reading application folders at " + tree.root.string() +
                              "/share/applications/";
  EXPECT_EQ(log.count_starting(warning), 1u);
  EXPECT_EQ(log.count_starting("2 "), 1u);
  EXPECT_EQ(log.count(": a scan reads at most 4096 folders"), 1u);
}

// The same trees through GLib's application list: the ids it shows under each desktop.
TEST(Catalogue, AgreesWithGLib) {
  DesktopTree tree;
  tree.write("share/applications/gone.desktop", application("Gone"));
  tree.write("home/.local/share/applications/gone.desktop", application("Gone", "Hidden=true\n"));
  tree.write("share/applications/mine.desktop", application("System"));
  tree.write("home/.local/share/applications/mine.desktop", application("Mine"));
  tree.write("share/applications/kde/viewer.desktop", application("Viewer", "OnlyShowIn=KDE;\n"));
  tree.write("share/applications/org.example.Tool.desktop", application("Tool", "NotShowIn=GNOME;XFCE;\n"));
  tree.write("share/applications/quiet.desktop", application("Quiet", "NoDisplay=true\n"));
  tree.write("share/applications/link.desktop", "[Desktop Entry]\nType=Link\nName=L\nURL=x\n");
  tree.write("other/applications/extra.desktop", application("Extra", "OnlyShowIn=XFCE;KDE;\n"));
  tree.write("other/applications/mine.desktop", application("Shadowed"));
  tree.env["XDG_DATA_DIRS"] += ":" + (tree.root / "other").string();

  for (const char* desktop : {"ubuntu:GNOME:KDE", "XFCE", "", "KDE"}) {
    SCOPED_TRACE(desktop);
    tree.env["XDG_CURRENT_DESKTOP"] = desktop;
    if (*desktop == '\0') tree.env.erase("XDG_CURRENT_DESKTOP");
    const auto glib = run_json(
        tree.env_prefix() + "/usr/bin/python3 -c '"
        "import json, gi; gi.require_version(\"Gio\", \"2.0\"); from gi.repository import Gio\n"
        "print(json.dumps(sorted((a.get_id()[:-8], a.get_name()) for a in Gio.AppInfo.get_all() if a.should_show())))'");
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& app : build_catalogue(tree.sources()).apps) ours.emplace_back(app.id, app.name);
    std::ranges::sort(ours);
    EXPECT_EQ(glib, nlohmann::json(ours));
  }
}

TEST(DesktopIndex, Resolves) {
  auto app = [](std::string id, std::string name, std::optional<std::string> wm_class = {}) {
    return AppInfo{.id = std::move(id), .name = std::move(name), .icon = {}, .startup_wm_class = std::move(wm_class)};
  };
  std::vector<AppInfo> apps{app("org.example.Viewer", "Viewer"),
                            app("firefox-esr", "Firefox", "Firefox-esr"),
                            app("org.a.Player", "Player A"),
                            app("org.b.player", "Player B"),
                            app("term-one", "Terminal 1", "Term"),
                            app("term-two", "Terminal 2", "Term"),
                            app("Writer_App", "Writer"),
                            app("paint", "Paint", "TERM"),
                            app("firefox", "Firefox Web Browser"),
                            app("org.other.Firefox", "Other Firefox")};
  std::ranges::sort(apps, compare_apps);
  const DesktopIndex index(apps);
  struct Row {
    std::vector<std::string> candidates;
    std::optional<std::string> id;
  };
  const std::vector<Row> rows{
      {{"org.example.Viewer"}, "org.example.Viewer"},
      {{" org.example.Viewer.desktop "}, "org.example.Viewer"},
      {{"\xe2\x80\x83org.example.Viewer\xc2\xa0"}, "org.example.Viewer"},  // Unicode white space
      {{"viewer"}, "org.example.Viewer"},
      {{"ORG-EXAMPLE_VIEWER"}, "org.example.Viewer"},
      {{"Firefox-esr"}, "firefox-esr"},
      {{"Navigator", "firefox-esr"}, "firefox-esr"},
      {{"player"}, std::nullopt},
      {{"org.b.PLAYER"}, "org.b.player"},
      {{"Term"}, "term-two"},
      {{"term"}, std::nullopt},
      {{"TERM"}, "paint"},
      {{"writer.app"}, "Writer_App"},
      {{"app"}, "Writer_App"},
      {{"org.mozilla.firefox"}, "firefox"},  // its last segment is an id, though two ids end in it
      {{"", "  ", ".desktop"}, std::nullopt},
      {{"unknown", "other"}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.candidates.front());
    EXPECT_EQ(index.resolve(row.candidates), row.id);
  }
  EXPECT_EQ(DesktopIndex(std::vector<AppInfo>{}).resolve(std::vector<std::string>{"viewer"}), std::nullopt);
}

// A hicolor theme with fixed sizes, folders of a size and a threshold (as most of the real hicolor
// theme's are; with no Type they are such folders too) and a scalable folder, a user theme folder and
// a pixmap; each name (some given with their file's extension) looked up as python-xdg looks it up.
// python-xdg reads a missing Threshold, MinSize or MaxSize as 0, so the fixture writes them out where
// they count.
TEST(IconLookup, AgreesWithPythonXdg) {
  DesktopTree tree;
  tree.write("share/icons/hicolor/index.theme",
             "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps,64x64/apps,62x62/apps,56x56/apps,32x32/apps,"
             "100x100/apps,scalable/apps,huge/apps\n\n"
             "[48x48/apps]\nSize=48\nType=Fixed\n\n[64x64/apps]\nSize=64\nType=Fixed\n\n"
             "[62x62/apps]\nSize=62\nType=Threshold\nThreshold=2\n\n[56x56/apps]\nSize=56\nThreshold=10\n\n"
             "[32x32/apps]\nSize=32\nMinSize=30\nMaxSize=34\nType=Threshold\nThreshold=2\n\n"
             "[100x100/apps]\nSize=100\nType=Fixed\n\n"
             "[scalable/apps]\nSize=128\nMinSize=8\nMaxSize=512\nType=Scalable\n\n"
             // 2^26 + 1 at scale 64 is 2^32 + 64 pixels: far from 64, however an int would wrap it.
             "[huge/apps]\nSize=67108865\nScale=64\nType=Fixed\n");
  for (const char* file : {"48x48/apps/exact.png", "64x64/apps/exact.png", "64x64/apps/exact.svg", "48x48/apps/small.png",
                           "scalable/apps/vector.svg", "64x64/apps/old.xpm"})
    tree.write(fs::path("share/icons/hicolor") / file, "icon");
  // Within the threshold of 2 around 62, within 10 around 56: those folders match before the
  // scalable one; 32's threshold leaves 64 out, but its largest size is nearer than 100.
  for (const char* file : {"62x62/apps/near.png", "scalable/apps/near.svg", "56x56/apps/wide.png", "scalable/apps/wide.svg",
                           "32x32/apps/far.png", "100x100/apps/far.png", "48x48/apps/vast.png", "huge/apps/vast.png"})
    tree.write(fs::path("share/icons/hicolor") / file, "icon");
  tree.write("home/.icons/hicolor/64x64/apps/mine.png", "icon");
  tree.write("share/pixmaps/pix.png", "icon");
  std::string entries;
  const std::vector<std::string> names{"exact", "small",     "vector",     "old",    "mine", "pix",  "missing",
                                       "near",  "wide",      "far",        "exact.png", "vector.svg", "pix.png",
                                       "vast"};
  for (const auto& name : names) tree.write("share/applications/" + name + ".desktop", application(name, "Icon=" + name + "\n"));

  const Catalogue catalogue = build_catalogue(tree.sources());
  ASSERT_EQ(catalogue.apps.size(), names.size());
  std::string script = "import json, xdg.IconTheme as t\nprint(json.dumps([t.getIconPath(n, 64, \"hicolor\") for n in [";
  for (const auto& name : names) script += "\"" + name + "\",";
  const auto xdg = run_json(tree.env_prefix() + "/usr/bin/python3 -c '" + script + "]]))'");
  ASSERT_TRUE(xdg.is_array());
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const auto& icon = find_app(catalogue, names[i])->icon;
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->path ? nlohmann::json(*icon->path) : nlohmann::json(nullptr), xdg[i]);
  }
  EXPECT_EQ(find_app(catalogue, "exact")->icon->path, (tree.root / "share/icons/hicolor/64x64/apps/exact.png").string());
  for (const char* folder : {"62x62/apps/near", "56x56/apps/wide", "32x32/apps/far", "48x48/apps/vast"})
    EXPECT_EQ(find_app(catalogue, fs::path(folder).filename())->icon->path,
              (tree.root / "share/icons/hicolor" / folder).string() + ".png");
}

// A found icon stays found for the process; a missing one is looked for again; a path that is not
// UTF-8 is never kept.
TEST(IconLookup, RemembersFoundIcons) {
  DesktopTree tree;
  const auto bases = icon_folders(tree.sources());
  const fs::path found = tree.write("share/pixmaps/found.png", "icon");
  EXPECT_EQ(IconSearch(bases, "hicolor").find("found", 64, 1), found.string());
  fs::remove(found);
  EXPECT_EQ(IconSearch(bases, "hicolor").find("found", 64, 1), found.string());
  EXPECT_EQ(IconSearch(bases, "hicolor").find("late", 64, 1), std::nullopt);
  const fs::path late = tree.write("share/pixmaps/late.png", "icon");
  EXPECT_EQ(IconSearch(bases, "hicolor").find("late", 64, 1), late.string());

  tree.write("bad\xff/icons/hicolor/index.theme", "[Icon Theme]\nDirectories=64\n[64]\nSize=64\n");
  tree.write("bad\xff/icons/hicolor/64/named.png", "icon");
  tree.env["XDG_DATA_DIRS"] = (tree.root / "bad\xff").string();
  tree.env["XDG_DATA_HOME"] = (tree.root / "bad\xff").string();
  EXPECT_EQ(IconSearch(icon_folders(tree.sources()), "hicolor").find("named", 64, 1), std::nullopt);
}

}  // namespace
}  // namespace cvn::appwatch
