// Prints the interface's TypeScript map of commands and events (scripts/gen-bridge-map writes it
// to ui/src/bridge/generated.ts).

#include <cstdio>

#include "app/shell/bridge_map.h"

int main() {
  std::string text = corvane::bridge_map_text();
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
