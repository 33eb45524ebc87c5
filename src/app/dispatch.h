#pragma once
// The command dispatcher: selects one of the interface's commands by name, reads its parameters,
// runs it on the main thread or as a task on the runtime, and answers exactly once.

#include <expected>
#include <string>
#include <string_view>

#include "app/command_result.h"
#include "framework/app.h"
#include "framework/invoke.h"

namespace corvane {

// Takes the invocation when its name is one of the commands (the reply is then sent, at once or
// later from a task) and returns true; returns false for any other name, leaving the reply to the
// framework ("Command {} not found").
bool dispatch_command(const framework::App& app, framework::Invoke& invoke);

}  // namespace corvane
