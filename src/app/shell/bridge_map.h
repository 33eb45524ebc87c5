#pragma once
// The interface's TypeScript map of every command (arguments and reply) and every event (payload),
// written from the command table and the event lists. The page's copy is ui/src/bridge/generated.ts;
// `scripts/gen-bridge-map` writes it anew and a test names every line where the two differ.

#include <string>

namespace corvane {

std::string bridge_map_text();

}  // namespace corvane
