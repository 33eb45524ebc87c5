// The tree: Value's members, reading it into and out of nlohmann's own type, parse, and the small
// texts the codecs' errors share.
#include "base/json.h"

#include <algorithm>
#include <cmath>

#include "base/utf8.h"

namespace base::json {

std::string Error::text() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->first, position->second);
}

// The too_deep flag prunes the search, so an unflagged subtree is never entered. Otherwise the
// search goes depth first through items, then members, returning the first value marked cut.
const Value* Value::first_cut() const {
  if (!too_deep) return nullptr;
  if (cut) return this;
  for (const Value& item : items)
    if (const Value* c = item.first_cut()) return c;
  for (const Member& m : members)
    if (const Value* c = m.second.first_cut()) return c;
  return nullptr;
}

// Children are sorted before their parent. Indices are sorted rather than the members themselves,
// so each key offset can be carried along by its original index. For example, keys b, a, b with
// offsets 5, 9, 14 give the order [1, 0, 2]; the first b is skipped because the next entry has the
// same key, leaving a(9), b(14).
void sort_members(Value& v) {
  for (Value& item : v.items) sort_members(item);
  for (Member& m : v.members) sort_members(m.second);
  if (v.kind != Value::Kind::Object || v.members.empty()) return;
  std::vector<size_t> order(v.members.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stable, so of equal keys the last written stays last and is the one kept.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return v.members[a].first < v.members[b].first; });
  std::vector<Member> members;
  std::vector<size_t> offsets;
  members.reserve(order.size());
  for (size_t n = 0; n < order.size(); ++n) {
    size_t i = order[n];
    if (n + 1 < order.size() && v.members[order[n + 1]].first == v.members[i].first) continue;
    members.push_back(std::move(v.members[i]));
    // Where key_offsets is shorter than members, a kept member gets kNoOffset, so both vectors
    // come out the same length.
    offsets.push_back(i < v.key_offsets.size() ? v.key_offsets[i] : kNoOffset);
  }
  v.members = std::move(members);
  v.key_offsets = std::move(offsets);
}

// A linear scan that stops at the earliest match. On an unsorted value with duplicates, the first
// written value is returned, whereas sort_members keeps the last.
const Value* Value::member(std::string_view key) const {
  for (const auto& [k, v] : members)
    if (k == key) return &v;
  return nullptr;
}

// Int and Uint are both named "integer". Containers are named only by kind, without their
// contents.
std::string Value::unexpected() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", boolean);
    case Kind::Int: return fmt::format("integer `{}`", int_value);
    case Kind::Uint: return fmt::format("integer `{}`", uint_value);
    case Kind::Float: return fmt::format("floating point `{}`", Json(float_value).dump());
    case Kind::String: {
      // Quoted as JSON; a text longer than the echo limit is cut, the cut marked after the quote.
      std::string_view kept = utf8_prefix(string, detail::kEchoedChars);
      // The replace handler lets a string holding invalid UTF-8 be echoed instead of throwing. The
      // "…" is appended only when utf8_prefix returned fewer bytes than the string holds.
      return fmt::format("string {}{}", Json(std::string(kept)).dump(-1, ' ', false, Json::error_handler_t::replace),
                         kept.size() == string.size() ? "" : "…");
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

// Discarded and binary values become Null. Every key gets kNoOffset and offset and end stay
// kNoOffset, since a Json carries no source positions.
Value Value::from_json(const Json& j) {
  Value v;
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: break;
    case Json::value_t::boolean: v.kind = Kind::Bool; v.boolean = j.get<bool>(); break;
    case Json::value_t::number_integer: v.kind = Kind::Int; v.int_value = j.get<int64_t>(); break;
    case Json::value_t::number_unsigned: v.kind = Kind::Uint; v.uint_value = j.get<uint64_t>(); break;
    case Json::value_t::number_float: v.kind = Kind::Float; v.float_value = j.get<double>(); break;
    case Json::value_t::string: v.kind = Kind::String; v.string = j.get<std::string>(); break;
    case Json::value_t::binary: break;
    case Json::value_t::array:
      v.kind = Kind::Array;
      for (const auto& x : j) v.items.push_back(from_json(x));
      break;
    case Json::value_t::object:
      v.kind = Kind::Object;
      for (const auto& [k, x] : j.items()) {
        v.members.emplace_back(k, from_json(x));
        v.key_offsets.push_back(kNoOffset);
      }
      break;
  }
  return v;
}

// Only kind and content are carried over; offsets and the too_deep and cut flags are lost.
Json Value::to_json() const {
  switch (kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return boolean;
    case Kind::Int: return int_value;
    case Kind::Uint: return uint_value;
    case Kind::Float: return float_value;
    case Kind::String: return string;
    case Kind::Array: {
      Json j = Json::array();
      for (const auto& x : items) j.push_back(x.to_json());
      return j;
    }
    case Kind::Object: {
      Json j = Json::object();
      // The first of two equal keys wins, as in member().
      for (const auto& [k, x] : members)
        if (!j.contains(k)) j[k] = x.to_json();
      return j;
    }
  }
  return nullptr;
}

std::expected<Value, Error> parse(std::string_view text, const ParseOptions& options) {
  return read_document(text, options, {}, [](TextCursor& cursor) { return cursor.collect(); });
}

namespace detail {

// The same cut as unexpected() applies to strings, but the text is returned unquoted, with "…"
// appended only when something was dropped.
std::string echoed(std::string_view text) {
  std::string_view kept = utf8_prefix(text, kEchoedChars);
  return kept.size() == text.size() ? std::string(text) : std::string(kept) + "…";
}

// For example, {"a"} gives "expected `a`", and {"a", "b", "c"} gives "expected one of `a`, `b`,
// `c`".
std::string expected_variants(const std::vector<std::string_view>& words) {
  if (words.empty()) return "there are no variants";
  if (words.size() == 1) return fmt::format("expected `{}`", words[0]);
  if (words.size() == 2) return fmt::format("expected `{}` or `{}`", words[0], words[1]);
  std::string out = "expected one of ";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", words[i]);
  }
  return out;
}

}  // namespace detail
}  // namespace base::json
