#include "app/shell/bridge_map.h"

#include "app/shell/commands.h"
#include "app/common/events.h"

namespace corvane {
namespace {

std::string ts_key(std::string_view name) { return framework::TsTypes::quote(name); }

std::string args_type(const CommandRow& row, framework::TsTypes& types) {
  std::string members;
  for (const auto& p : row.params) {
    if (p.kind == framework::ParamSpec::Kind::Arg)
      members += " " + std::string(p.key) + ": " + p.ts_type(types) + ";";
    else if (p.kind == framework::ParamSpec::Kind::Optional)
      members += " " + std::string(p.key) + "?: " + p.ts_type(types) + ";";
  }
  return members.empty() ? "Record<string, never>" : "{" + members + " }";
}

}  // namespace

std::string bridge_map_text() {
  framework::TsTypes types;
  std::string commands = "export interface Commands {\n";
  auto add = [&](const CommandRow& row) {
    std::string args = args_type(row, types);
    commands += "  " + ts_key(row.name) + ": { args: " + args + "; reply: " + row.reply_ts(types) + " };\n";
  };
  for (const auto& row : framework::framework_operations())
    if (!row.name.starts_with("plugin:e2e|")) add(row);  // test builds only
  for (const auto& row : command_table().rows()) add(row);
  commands += "}\n";

  std::string events = "export interface Events {\n";
  for (const auto& e : event_rows()) events += "  " + ts_key(e.name) + ": " + e.payload_ts(types) + ";\n";
  events += "}\n";

  return "// Generated from the native command table by scripts/gen-bridge-map: do not edit.\n"
         "// Every command the page can call with its arguments and reply, and every event with its payload.\n\n" +
         types.declarations() + commands + "\n" + events;
}

}  // namespace corvane
