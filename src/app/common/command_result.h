#pragma once
// What every module needs to write its rows of the command table.

#include <vector>

#include "framework/command.h"

namespace corvane {

using framework::AppRef;
using framework::Arg;
using framework::CallRef;
using framework::CommandResult;
using framework::CommandRow;
using framework::Opt;
using framework::Pool;
using framework::State;
using framework::command;
using framework::not_available;
using framework::unavailable;

using CommandRows = std::vector<CommandRow>;

// Appends `more` to `rows`.
inline void append(CommandRows& rows, CommandRows more) {
  for (auto& row : more) rows.push_back(std::move(row));
}

}  // namespace corvane
