// A page message as the window reads it, and its arguments read as the commands read them.
//
// Invariants: a message that parses has a command; its arguments either hold a part nested too
// deep (and every read of them says "recursion limit exceeded") or write and read back unchanged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "app/battery/heatmap.h"
#include "app/common/settings.h"
#include "base/json.h"
#include "check.h"
#include "framework/invoke.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace base::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = framework::parse_page_message(text);
  if (!message) return 0;
  const Value* args = std::get_if<Value>(&message->payload);
  if (!args) return 0;
  if (args->too_deep) {
    auto any = from_value<Json>(*args);
    FUZZ_CHECK(!any && any.error().message == "recursion limit exceeded");
    return 0;
  }
  auto any = from_value<Json>(*args);
  FUZZ_CHECK(any.has_value());
  auto again = parse(dump_compact(*any));
  FUZZ_CHECK(again.has_value() && again->to_json() == *any);
  // Each member read as the typed arguments of the commands.
  for (const auto& [key, value] : args->members) {
    (void)from_value<corvane::PinKey>(value);
    (void)from_value<corvane::HeatmapRecord>(value);
    (void)from_value<corvane::Theme>(value);
    (void)from_value<std::optional<uint8_t>>(value);
    (void)from_value<std::string>(value);
    (void)key;
  }
  return 0;
}
