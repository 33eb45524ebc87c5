// Building the catalogue of installed applications (scan, read, filter, sort, icon lookup, index):
// on this machine's real folders, and on a generated tree of 2,000 entries with a hicolor theme.
// Found icons are remembered for the process, so "first_ms" is the first build and the iterations
// after it are builds with the icons already known.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "cvn/appwatch/desktop_index.h"

namespace {

namespace fs = std::filesystem;
namespace aw = cvn::appwatch;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// 2,000 entries, a third of them in vendor subfolders; half with a 64 px icon, a quarter with only
// a 48 px one, a quarter with none anywhere.
struct GeneratedTree {
  GeneratedTree() {
    std::string pattern = (fs::temp_directory_path() / "corvane-bench-apps-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    const int sizes[] = {16, 22, 24, 32, 48, 64, 128, 256, 512};
    std::string dirs, groups;
    for (int size : sizes) {
      const std::string dir = std::to_string(size) + "x" + std::to_string(size) + "/apps";
      dirs += dir + ",";
      groups += "[" + dir + "]\nSize=" + std::to_string(size) + "\nType=Threshold\n\n";
    }
    write(root / "share/icons/hicolor/index.theme",
          "[Icon Theme]\nName=Hicolor\nDirectories=" + dirs + "scalable/apps\n\n" + groups +
              "[scalable/apps]\nSize=128\nMinSize=8\nMaxSize=512\nType=Scalable\n");
    for (int i = 0; i < 2000; ++i) {
      const std::string name = "app" + std::to_string(i);
      const fs::path file = i % 3 == 0 ? fs::path("vendor" + std::to_string(i % 7)) / (name + ".desktop") : fs::path("org.example." + name + ".desktop");
      write(root / "share/applications" / file,
            "[Desktop Entry]\nType=Application\nName=Application " + std::to_string(i) + "\nName[de]=Anwendung\nExec=" + name +
                " %U\nIcon=" + name + "\nStartupWMClass=App" + std::to_string(i) + "\nCategories=Utility;\n" +
                (i % 10 == 0 ? "OnlyShowIn=GNOME;\n" : "") + "\n[Desktop Action new]\nName=New\nExec=x\n");
      if (i % 4 < 2) write(root / "share/icons/hicolor/64x64/apps" / (name + ".png"), "png");
      else if (i % 4 == 2) write(root / "share/icons/hicolor/48x48/apps" / (name + ".png"), "png");
    }
  }
  ~GeneratedTree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  aw::CatalogueSources sources() const {
    std::map<std::string, std::string> env{{"HOME", (root / "home").string()},
                                           {"XDG_DATA_DIRS", (root / "share").string()},
                                           {"XDG_CURRENT_DESKTOP", "GNOME"}};
    return {.env = [env](const char* name) -> std::optional<std::string> {
              auto it = env.find(name);
              return it == env.end() ? std::nullopt : std::optional(it->second);
            },
            .flatpak_applications = root / "none",
            .snap_applications = root / "none",
            .pixmaps = root / "share/pixmaps"};
  }
  fs::path root;
};

void run_builds(benchmark::State& state, const aw::CatalogueSources& sources) {
  const auto start = std::chrono::steady_clock::now();
  size_t apps = aw::build_catalogue(sources).apps.size();
  state.counters["first_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  for (auto _ : state) benchmark::DoNotOptimize(apps = aw::build_catalogue(sources).apps.size());
  state.counters["apps"] = static_cast<double>(apps);
}

void BM_CatalogueRealFolders(benchmark::State& state) { run_builds(state, aw::CatalogueSources::process()); }
BENCHMARK(BM_CatalogueRealFolders)->Unit(benchmark::kMillisecond);

void BM_CatalogueGeneratedTree(benchmark::State& state) {
  const GeneratedTree tree;
  run_builds(state, tree.sources());
}
BENCHMARK(BM_CatalogueGeneratedTree)->Unit(benchmark::kMillisecond);

}  // namespace
