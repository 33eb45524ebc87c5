#include "app/dispatch.h"

#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "app/command_call.h"
#include "app/commands.h"
#include "framework/runtime.h"

namespace corvane {
namespace {

// Writes the one reply: the value as compact JSON ("null" for nothing) or the error value.
void answer(framework::Invoke& invoke, CommandResult result) {
  try {
    if (result)
      invoke.resolve(base::json::dump_compact(*result));
    else
      invoke.reject_json(base::json::dump_compact(result.error()));
  } catch (const std::exception& e) {
    // A value that cannot be written (a text that is not UTF-8): the writer's description instead.
    invoke.reject(e.what());
  }
}

// Calls whose answer never comes because the process is being replaced. Kept, not destroyed: a
// dropped call would be rejected on its way out.
void hold(framework::Invoke& invoke) {
  static std::mutex mutex;
  static auto* held = new std::vector<framework::Invoke>();
  std::lock_guard lock(mutex);
  held->push_back(std::move(invoke));
}

void run(const Command& command, const framework::App& app, framework::Invoke& invoke) {
  CommandResult result;
  Call call(app, invoke);
  try {
    result = command.body(call);
  } catch (const std::exception& e) {
    result = std::unexpected(fmt::format("{} failed: {}", command.name, e.what()));
  }
  if (call.reply_held())
    hold(invoke);
  else
    answer(invoke, std::move(result));
}

}  // namespace

bool dispatch_command(const framework::App& app, framework::Invoke& invoke) {
  const Command* command = find_command(invoke.command());
  if (!command) return false;
  if (command->runs == Runs::Main) {
    run(*command, app, invoke);
    return true;
  }
  // The task owns the invocation from here; nothing waits for it or cancels it.
  auto owned = std::make_shared<framework::Invoke>(std::move(invoke));
  auto task = [command, app, owned] { run(*command, app, *owned); };
  if (command->runs == Runs::Blocking)
    framework::spawn_blocking(std::move(task));
  else
    framework::spawn(std::move(task));
  return true;
}

}  // namespace corvane
