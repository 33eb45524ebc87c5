#pragma once

namespace corvane {

// Builds the application and runs it; the result is the process's exit status.
int run();

}  // namespace corvane
