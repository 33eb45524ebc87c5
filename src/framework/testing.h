#pragma once
// Applications without a display, for the tests and benchmarks of the layers above the framework:
// the real state registry, path resolver and (when asked) start-at-login entry over whatever home
// the test chooses; no GTK, no loop, no window. Lives in cvn_framework_testing, which the shipped
// program does not link; the tray read back from GTK is testing_tray.h's.
//
//   framework::testing::Services services;
//   services.clipboard = std::make_unique<KeptClipboard>();
//   auto app = framework::testing::headless_app(context, framework::PathResolver(id, env), std::move(services));

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/tray.h"

namespace framework::testing {

// The services a headless application has. One left empty stops the program when reached, as the
// service of a plugin never registered does.
struct Services {
  std::unique_ptr<Clipboard> clipboard;
  std::unique_ptr<Dialogs> dialogs;
  std::unique_ptr<Opener> opener;
  std::unique_ptr<DeepLinks> deep_link;
  bool autostart = false;  // the real start-at-login entry, under the resolver's directories
  bool updater = false;    // the updater's settings, from the context
  // Makes the status area from the handler its chosen items go to (testing_tray.h has the real
  // AppIndicator one); none: no status area at all.
  std::function<std::unique_ptr<TrayHost>(MenuHandler)> tray;
};

[[nodiscard]] App headless_app(AppContext context, PathResolver paths, Services services = {});

// The directory rules over `home` alone: HOME is the only variable set and the password database
// has no entry.
[[nodiscard]] PathResolver paths_under_home(std::string identifier, const std::filesystem::path& home);

// Whether App::restart() was called on `app`.
[[nodiscard]] bool restart_requested(const App& app);

// Puts `app` where App::run has returned: its events no longer reach a page, so emit fails.
void end_loop(const App& app);

// Holds the calls of one command that run on a pool: each waits, in the order it arrived, until
// the test runs it, so a test can finish two calls in an order of its choosing. Calls still held
// when the holder ends are run then, in arrival order.
class HeldCalls {
 public:
  HeldCalls(const App& app, std::string command);
  ~HeldCalls();
  HeldCalls(const HeldCalls&) = delete;
  HeldCalls& operator=(const HeldCalls&) = delete;

  size_t size() const;
  // Runs held call `i` (0: the first that arrived) on the calling thread, once.
  void run(size_t i);

 private:
  App app_;
};

}  // namespace framework::testing
