#pragma once
// Process entry: builds the application on the desktop layer and runs it.

#include <functional>
#include <string>
#include <vector>

#include "framework/app.h"

namespace corvane {

// Registers states ahead of setup (a state is never replaced, so these win over setup's own).
using BeforeSetup = std::function<void(const framework::App&)>;

// Builds the application and runs its event loop; never returns (the process
// ends with the loop's exit status). Only test builds pass `before_setup`.
[[noreturn]] void run(BeforeSetup before_setup = {});

// Called in the running instance when the program is launched again, with the
// later launch's arguments (program path first) and working directory. The
// deep-link plugin has already seen the arguments; this brings the window to
// the front.
void on_second_instance(framework::App& app, std::vector<std::string> argv, std::string cwd);

}  // namespace corvane
