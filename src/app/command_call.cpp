/*
 * Finds a command's named argument in the invoke's JSON arguments and wraps every failure in the
 * text naming the key and the command.
 */
#include "app/command_call.h"

namespace corvane {

std::string Call::wrap(std::string_view key, std::string_view cause) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command(), cause);
}

std::expected<const base::json::Json*, std::string> Call::lookup(std::string_view key, bool optional) const {
  // An empty key is rejected unless the argument is optional.
  if (key.empty() && !optional)
    return std::unexpected(
        wrap(key, fmt::format("command {} has an argument with no name with a non-optional value", command())));
  const base::json::Json* args = invoke_.args();
  if (!args)
    return std::unexpected(wrap(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command(), key)));
  // Arguments that are not an object behave as if the key were missing: no value when optional,
  // otherwise the missing-key error.
  if (args->is_object()) {
    auto it = args->find(key);
    if (it != args->end()) return &*it;
  }
  if (optional) return nullptr;
  return std::unexpected(wrap(key, fmt::format("command {} missing required key {}", command(), key)));
}

}  // namespace corvane
