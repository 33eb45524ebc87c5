/*
 * Starts the process. It sets up the HTTP stack and the logger, registers the plugins, and creates
 * the built-in context on a thread with a large stack. It then adds every command row and the
 * setup step, builds the application and runs its loop; the loop's exit status becomes the
 * process's.
 */
#include "app/shell/run.h"
#include "app/common/window.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "app/shell/commands.h"
#include "app/common/config.h"
#include "app/shell/exit.h"
#include "app/shell/logs.h"
#include "app/shell/setup.h"
#include "base/activity_log.h"
#include "base/fatal.h"
#include "base/thread.h"
#include "cvn/cloud/service.h"
#include "framework/plugins.h"

namespace corvane {

namespace {

// 8 * 1024 * 1024 = 8,388,608 bytes, the stack size given to the context thread.
constexpr size_t kContextStack = 8 * 1024 * 1024;

// The built-in context, made on a thread of its own with a large stack.
framework::AppContext make_context() {
  std::optional<framework::AppContext> context;
  // The lambda writes `context` by reference, and the join below comes before any read of it.
  auto thread = base::spawn_thread("app-gen-context", kContextStack, [&context] {
    try {
      context = generated_context(corvane_ui_assets(), {});
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the generated context failed during creation: %s\n", e.what());
    }
  });
  if (!thread) base::fatal("unable to create thread with 8MiB stack: " + thread.error().text());
  thread->join();
  // An exception leaves `context` empty. stderr is flushed so the message above is kept, and the
  // process ends with status 101 without clean-up.
  if (!context) {
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*context);
}

}  // namespace

void on_second_instance(framework::App& app, std::vector<std::string>, std::string) { show_main_window(app); }

void run(BeforeSetup before_setup) {
  // Before any thread: the HTTP stack's set-up races every other thread, its end-of-process
  // clean-up every thread pool's.
  dorn::net::init_http();
  install_logger();

  framework::Builder builder;
  builder.plugin(framework::plugins::single_instance(on_second_instance, /*deep_link=*/true))
      .plugin(framework::plugins::deep_link())
      .plugin(framework::plugins::opener())
      .plugin(framework::plugins::dialog())
      .plugin(framework::plugins::clipboard_manager())
      .plugin(framework::plugins::updater())
      .plugin(framework::plugins::autostart());

  framework::AppContext context = make_context();

  builder.commands(command_rows());
  if (before_setup)
    builder.setup([before_setup = std::move(before_setup)](framework::App& app) {
      before_setup(app);
      return setup(app);
    });
  else
    builder.setup(setup);

  auto app = builder.build(std::move(context));
  if (!app) base::fatal("error while running application: " + app.error().debug());
  end_process(app->run(on_run_event));
}

}  // namespace corvane
