#pragma once
// The table of the interface's commands: name, where it runs, and the body that reads its
// parameters in their declared order and runs it.

#include <span>
#include <string_view>

#include "app/command_call.h"
#include "app/command_result.h"

namespace corvane {

// Main: on the main thread, answered before the dispatcher returns. Task: as a task on the runtime.
// Blocking: as a task on the runtime's blocking pool, for a body that waits on the user.
enum class Runs { Main, Task, Blocking };

struct Command {
  std::string_view name;
  Runs runs;
  CommandResult (*body)(const Call& call);
};

// All 60 commands.
std::span<const Command> command_table();

// The command with exactly this name (byte for byte), or nullptr.
const Command* find_command(std::string_view name);

}  // namespace corvane
