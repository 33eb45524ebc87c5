/*
 * Gathers the command and event rows of every module listed in the two arrays above and serves
 * them to the interface. command_rows and event_rows concatenate each module's rows in array
 * order. command_table turns those rows into one lookup table on first use, and both find_command
 * and dispatch_command go through it, so a command can only run if its module is listed in
 * kModules.
 */
#include "app/shell/commands.h"

#include "app/battery/battery.h"
#include "app/battery/heatmap.h"
#include "app/connection/connection.h"
#include "app/connection/device_map.h"
#include "app/desktop/appwatch.h"
#include "app/desktop/deep_link.h"
#include "app/desktop/smart_layers.h"
#include "app/desktop/startup.h"
#include "app/desktop/tray_menu.h"
#include "app/desktop/program_update.h"
#include "app/diagnostics/freeze.h"
#include "app/flash/flash.h"
#include "app/flash/radio.h"
#include "app/flash/update_progress.h"
#include "app/shell/clear_data.h"
#include "app/common/events.h"
#include "app/shell/log_export.h"
#include "app/shell/settings_commands.h"
#include "app/common/window.h"
#include "app/vexa/vexa.h"
#include "app/vexa/vexa_account.h"

namespace corvane {

namespace {

// Every module that has commands.
constexpr CommandRows (*kModules[])() = {
    settings_commands,    startup_commands, smart_layer_commands, tray_commands,   clear_data_commands,
    log_commands,         device_commands,  connection_commands,  vexa_account_commands, vexa_commands,
    flash_commands,       radio_commands,   battery_commands,     heatmap_commands, freeze_commands,
    update_commands,      deep_link_commands, appwatch_commands,
};

// Every module that sends events.
constexpr EventRows (*kEventModules[])() = {
    log_events,
    connection_events,
    smart_layer_events,
    freeze_events,
    vexa_events,
    battery_events,
    tray_events,
    drag_events,
    flash_events,
    update_progress_events,
    radio_events,
    update_events,
    deep_link_events,
    appwatch_events,
};

}  // namespace

// Calls every module function again on each call, so the builder and the table each get their own
// copy of the rows.
CommandRows command_rows() {
  CommandRows rows;
  for (auto module : kModules) append(rows, module());
  return rows;
}

EventRows event_rows() {
  EventRows rows;
  for (auto module : kEventModules)
    for (auto& row : module()) rows.push_back(row);
  return rows;
}

const framework::CommandTable& command_table() {
  // A function-local static: it is built on the first call, and the language makes that
  // initialization thread-safe.
  static const framework::CommandTable table(command_rows());
  return table;
}

const CommandRow* find_command(std::string_view name) { return command_table().find(name); }

bool dispatch_command(const framework::App& app, framework::Invoke& invoke) {
  const CommandRow* row = find_command(invoke.command());
  // An unknown name is left untouched so the caller can still reply.
  if (!row) return false;
  framework::run_command(*row, app, invoke);
  return true;
}

}  // namespace corvane
