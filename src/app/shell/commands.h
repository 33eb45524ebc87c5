#pragma once
// The interface's commands: every module's rows, composed into one table.

#include <string_view>

#include "app/common/command_result.h"
#include "framework/app.h"
#include "framework/invoke.h"

namespace corvane {

// Every module's rows, in module order (what the builder is given).
CommandRows command_rows();

// The same rows by name, built once.
const framework::CommandTable& command_table();

// The command with exactly this name (byte for byte), or nullptr.
const CommandRow* find_command(std::string_view name);

// Runs the invocation when its name is one of the commands (the reply is then sent, at once or
// later from a task) and returns true; returns false for any other name, leaving the reply to the
// caller.
bool dispatch_command(const framework::App& app, framework::Invoke& invoke);

}  // namespace corvane
