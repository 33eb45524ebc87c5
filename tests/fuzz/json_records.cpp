// The base JSON record reader on the records the program reads from disk: settings, the account,
// heat maps, battery sessions. The first byte picks the record, the rest is the file.
//
// Invariants: parse -> write -> parse gives the same tree; a record reads alike from the text (read
// as it is parsed) and from the tree, error texts included; a record that reads writes a file that
// reads back to the same record; the sorted copy written while reading is the sorted tree's text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/battery/battery.h"
#include "app/battery/heatmap.h"
#include "app/common/settings.h"
#include "app/vexa/vexa_account.h"
#include "base/json.h"
#include "check.h"

namespace {

using namespace base::json;

template <class T>
void round_trip(const Value& tree, std::string_view text) {
  auto record = read<T>(tree, Context(text));
  auto streamed = from_text<T>(text);
  FUZZ_CHECK(streamed.has_value() == record.has_value());
  if (!record) {
    FUZZ_CHECK(!record.error().message.empty());
    FUZZ_CHECK(streamed.error().text() == record.error().text());
    return;
  }
  FUZZ_CHECK(to_json(*streamed) == to_json(*record));
  Json written = to_json(*record);
  std::string file = dump_file(written);
  auto again = from_text<T>(file);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(to_json(*again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto tree = parse(text);
  if (!tree) {
    FUZZ_CHECK(!tree.error().message.empty());
    return 0;
  }
  // The tree as compact text parses to the same tree (the first of two equal keys kept).
  Json j = tree->to_json();
  auto again = parse(dump_compact(j));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->to_json() == j);

  Value sorted = *tree;
  sort_members(sorted);
  TextCursor cursor(text);
  std::string sorted_text;
  FUZZ_CHECK(write_sorted(cursor, sorted_text).has_value());
  FUZZ_CHECK(sorted_text == dump_compact(sorted.to_json()));

  switch (data[0] % 4) {
    case 0: round_trip<corvane::Settings>(*tree, text); break;
    case 1: round_trip<corvane::Stored>(*tree, text); break;
    case 2: round_trip<corvane::HeatmapRecord>(*tree, text); break;
    case 3: round_trip<corvane::Session>(*tree, text); break;
  }
  return 0;
}
