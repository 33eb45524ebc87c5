// The page's copy of the command and event map must be what the native table says.

#include <gtest/gtest.h>

#include <sstream>

#include "app/shell/bridge_map.h"
#include "base/file.h"

namespace corvane {
namespace {

// Splits text on newlines. A trailing newline adds no empty last line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(BridgeMap, PageCopyMatchesTheTable) {
  // CORVANE_BRIDGE_MAP names the committed page copy to compare.
  auto committed = base::read_file(CORVANE_BRIDGE_MAP);
  ASSERT_TRUE(committed) << CORVANE_BRIDGE_MAP << ": " << committed.error().text();
  auto want = lines(bridge_map_text());
  auto have = lines(*committed);
  std::string differences;
  // Walks to the longer of the two lists, so extra or missing lines show as "<nothing>". Each
  // difference is numbered from 1.
  for (size_t i = 0; i < std::max(want.size(), have.size()); ++i) {
    std::string w = i < want.size() ? want[i] : "<nothing>";
    std::string h = i < have.size() ? have[i] : "<nothing>";
    if (w != h) differences += "line " + std::to_string(i + 1) + ":\n  table: " + w + "\n  page:  " + h + "\n";
  }
  EXPECT_EQ(differences, "") << "ui/src/bridge/generated.ts is out of date; run scripts/gen-bridge-map";
}

}  // namespace
}  // namespace corvane
