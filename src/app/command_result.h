#pragma once
// What every command handler returns.

#include <expected>
#include <string>
#include <string_view>

#include "base/json.h"

namespace corvane {

// A command's outcome: its value, or the error value the interface shows unchanged (for the shell's
// own commands a JSON string).
using CommandResult = std::expected<base::json::Json, base::json::Json>;

// The answer of a command whose subsystem is not part of this build.
std::string not_available(std::string_view command);

inline CommandResult unavailable(std::string_view command) { return std::unexpected(not_available(command)); }

}  // namespace corvane
