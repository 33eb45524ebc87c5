#pragma once
// JSON values: the tree a document parses to (`Value`, every member and offset kept), the
// `Json` the program builds, and the compact and file texts both are written as. Readers of
// typed records use the codecs (base/json_codec.h); base/json.h says how the parts fit.

#include <charconv>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"

namespace base::json {

struct Error {
  std::string message;
  std::optional<std::pair<size_t, size_t>> position;  // line (from 1), column

  // The message, followed by " at line L column C" when the position is known.
  std::string text() const;
};

struct ParseOptions {
  size_t max_depth = 127;  // arrays and objects, the document's own level included
  // Instead of failing the parse, an array or object that opens beyond max_depth becomes a marked
  // value (its contents dropped); reading anything that holds it fails with "recursion limit
  // exceeded". A message's arguments are parsed this way, so the error names the argument.
  bool mark_too_deep = false;
  // A key written twice in one object keeps only its last value (where it first stood) instead of
  // being refused later as a duplicate field: for files from elsewhere that a tree-keeping writer
  // may have produced.
  bool last_duplicate_wins = false;
};

inline constexpr size_t kNoOffset = std::numeric_limits<size_t>::max();

struct Member;

class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t int_value = 0;
  uint64_t uint_value = 0;
  double float_value = 0;
  std::string string;
  std::vector<Value> items;
  std::vector<Member> members;      // in document order, duplicates kept
  std::vector<size_t> key_offsets;  // after each member's key
  size_t offset = kNoOffset;  // after the value's first token
  size_t end = kNoOffset;     // after the whole value
  // This value, or one inside it, was nested too deep to be kept (ParseOptions::mark_too_deep).
  bool too_deep = false;
  // This value itself opened beyond the limit: it stands for contents that were dropped.
  bool cut = false;

  bool is_null() const { return kind == Kind::Null; }
  // The first member named `key`, or nullptr.
  const Value* member(std::string_view key) const;

  static Value from_json(const Json& j);
  Json to_json() const;

  // How a wrong value is named in "invalid type" errors: `string "x"`, "integer `5`", "map", ...
  std::string unexpected() const;
  // The first cut value in document order, this one included; nullptr when nothing is too deep.
  const Value* first_cut() const;
};

// One member of an object, as written. (A struct rather than a pair: a pair of a still incomplete
// Value is not allowed everywhere.)
struct Member {
  std::string first;  // the key
  Value second;
};

// Parses one document; anything but whitespace after it is an error. The text must start with the
// value or whitespace: a byte-order mark is refused like any other stray character.
[[nodiscard]] std::expected<Value, Error> parse(std::string_view text, const ParseOptions& options = {});

// Objects as maps, all the way down: members in ascending byte order of their keys, a key given
// twice keeping its last value. How a reader that collects a value whole before reading it sees it.
void sort_members(Value& v);

}  // namespace base::json
