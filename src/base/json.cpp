/*
 * Parses JSON text into a Value tree that records the byte offset of every value and key, and
 * writes Json values out in compact or indented form, with floats in one fixed layout. parse runs
 * nlohmann's SAX parser over a TrackingIterator, whose shared furthest pointer tells TreeBuilder
 * how far the lexer has read. TreeBuilder keeps a stack of open containers and places each
 * finished value in its parent. On failure it rewords nlohmann's message and picks an offset for
 * it, which Context turns into a line and column. Value supports lookups, conversion to and from
 * Json, and finding the first value cut off for depth.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <unordered_map>

namespace base::json {
namespace {

// Walks the text for nlohmann's lexer and remembers how far it has read, so every SAX event knows
// its offset in the document.
struct TrackingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  // Every copy of the iterator, the end iterator included, points at the same furthest pointer, so
  // the position reached survives the lexer's own copies.
  const char** furthest = nullptr;

  reference operator*() const { return *p; }
  TrackingIterator& operator++() {
    ++p;
    // Only ever moves forward, so an old copy advanced later cannot pull it back.
    if (p > *furthest) *furthest = p;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& o) const { return p == o.p; }
};

// Takes nlohmann's SAX events and builds a Value tree. A container waits on stack_ until it
// closes, while a scalar is placed into the top container at once. root_ is set when a value is
// placed with nothing open. Any handler that returns false stops the parse.
class TreeBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  TreeBuilder(std::string_view text, const char** furthest, const ParseOptions& options)
      : text_(text),
        furthest_(furthest),
        max_depth_(options.max_depth),
        mark_too_deep_(options.mark_too_deep),
        last_duplicate_wins_(options.last_duplicate_wins) {}

  // While skipping_ is nonzero the builder is inside a value marked too deep, and every event in
  // it is dropped.
  bool null() { return skipping_ || scalar(Value{}); }
  bool boolean(bool b) {
    if (skipping_) return true;
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return scalar(std::move(v));
  }
  bool number_integer(number_integer_t n) {
    if (skipping_) return true;
    Value v;
    v.kind = Value::Kind::Int;
    v.int_value = n;
    return number(std::move(v));
  }
  bool number_unsigned(number_unsigned_t n) {
    if (skipping_) return true;
    Value v;
    v.kind = Value::Kind::Uint;
    v.uint_value = n;
    return number(std::move(v));
  }
  bool number_float(number_float_t f, const string_t&) {
    if (skipping_) return true;
    Value v;
    v.kind = Value::Kind::Float;
    v.float_value = f;
    return number(std::move(v));
  }
  bool string(string_t& s) {
    if (skipping_) return true;
    Value v;
    v.kind = Value::Kind::String;
    v.string = std::move(s);
    return scalar(std::move(v));
  }
  // JSON text cannot produce binary values; returning false stops the parse if one is reported.
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Value::Kind::Object); }
  // The member is added with a null placeholder, which place() later fills with the value that
  // follows the key.
  bool key(string_t& k) {
    if (skipping_) return true;
    Value& obj = stack_.back();
    obj.members.emplace_back(std::move(k), Value{});
    obj.key_offsets.push_back(here());
    mark_end(here(), false);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::Kind::Array); }
  bool end_array() { return close(); }

  // Keeps only the first error; the parse stops either way.
  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& ex) {
    if (!error_) error_ = describe(last_token, ex);
    return false;
  }

  std::optional<Error> error_;
  std::optional<Value> root_;

 private:
  // The furthest character the lexer has read, which can lie past the end of the token just
  // reported.
  size_t here() const { return static_cast<size_t>(*furthest_ - text_.data()); }

  // The lexer reads one character past a number before it knows the number has ended.
  bool number(Value v) {
    // For "[12]" the lexer has already read the ']' when it reports 12, so at is 4; ']' is not a
    // number character, so at drops back to 3, where the number ends. For "12" alone at stays 2.
    size_t at = here();
    if (at > 0 && at <= text_.size()) {
      char last = text_[at - 1];
      bool part = (last >= '0' && last <= '9') || last == '.' || last == 'e' || last == 'E' || last == '+' ||
                  last == '-';
      if (!part) --at;
    }
    v.offset = v.end = at;
    return place(std::move(v));
  }

  bool scalar(Value v) {
    v.offset = v.end = here();
    return place(std::move(v));
  }

  bool open(Value::Kind kind) {
    if (skipping_) {
      ++skipping_;
      return true;
    }
    // Depth counts the containers open on stack_: with max_depth 1 the outer container opens, but
    // any container inside it is too deep.
    if (stack_.size() + 1 > max_depth_) {
      if (!mark_too_deep_) {
        error_ = error_at("recursion limit exceeded", here());
        return false;
      }
      // Walk past the rest of this value (the lexer keeps no stack of its own) and leave a mark.
      Value mark;
      // The mark keeps the container's kind and is placed at once. Setting skipping_ to 1 counts
      // this container, so its own close event is the one that ends the skip.
      mark.kind = kind;
      mark.offset = mark.end = here();
      mark.too_deep = mark.cut = true;
      skipping_ = 1;
      return place(std::move(mark));
    }
    Value v;
    v.kind = kind;
    v.offset = here();
    // Records an opening bracket as the last complete token, which describe() uses to place
    // errors.
    mark_end(v.offset, true);
    stack_.push_back(std::move(v));
    return true;
  }

  bool close() {
    // While skipping, a close only counts down; the marked value was already placed by open().
    if (skipping_) {
      --skipping_;
      return true;
    }
    Value v = std::move(stack_.back());
    stack_.pop_back();
    v.end = here();
    // Duplicates are resolved only once the object closes, when all its members are present.
    if (last_duplicate_wins_ && v.kind == Value::Kind::Object) keep_last_duplicates(v);
    return place(std::move(v));
  }

  bool place(Value v) {
    mark_end(v.end, false);
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& parent = stack_.back();
    // too_deep spreads to each ancestor as children are placed, so first_cut() searches only
    // flagged branches.
    parent.too_deep = parent.too_deep || v.too_deep;
    // In an object, the value fills the placeholder that key() added.
    if (parent.kind == Value::Kind::Object)
      parent.members.back().second = std::move(v);
    else
      parent.items.push_back(std::move(v));
    return true;
  }

  Error error_at(std::string message, size_t offset) const { return Context(text_).error(std::move(message), offset); }

  // nlohmann's texts turned into the ones the rest of the program (and the service's documents) word
  // their failures with, each placed where a streaming reader would stop: at the offending byte.
  Error describe(const std::string& last_token, const nlohmann::detail::exception& ex) const {
    std::string what = ex.what();
    size_t at = here();
    if (what.find("; expected end of input") != std::string::npos) {
      // The offending character has been read; point at it.
      return error_at("trailing characters", at);
    }
    // Where the offending token starts: past white space, and past the separator that came before it.
    size_t sep = skip_space(last_end_);
    // After a value or key, but not after an opening bracket, a comma or colon may stand before
    // the offending token. In "[1, ]" last_end_ is 2, sep is 2 (the comma) and token is 4 (the
    // bracket).
    bool separated = !last_open_ && sep < text_.size() && (text_[sep] == ',' || text_[sep] == ':');
    size_t token = separated ? skip_space(sep + 1) : sep;
    bool literal = what.find("invalid literal") != std::string::npos;
    bool number = what.find("invalid number") != std::string::npos;
    bool string = what.find("missing closing quote") != std::string::npos;
    bool at_end = at >= text_.size();
    // Counts as running out of input when the lexer reached the end and the cause is an open
    // container, an unclosed string, or a literal or number that stops partway through.
    bool eof = at_end && (last_token.empty() || last_token.find("<end of input>") != std::string::npos ||
                          what.find("end of input") != std::string::npos || string || cut_short(token, literal, number));
    if (eof) {
      // An open container is named only when nothing is pending after a separator and no literal
      // or number failed; otherwise the message asks for a value.
      const char* what_kind = "a value";
      if (string) what_kind = "a string";
      else if (!stack_.empty() && !separated && !literal && !number)
        what_kind = stack_.back().kind == Value::Kind::Object ? "an object" : "a list";
      return error_at(fmt::format("EOF while parsing {}", what_kind), at);
    }
    // peek reports one past the index, so the error's column is the offending byte's own 1-based
    // column.
    auto peek = [&](std::string_view message, size_t index) { return error_at(std::string(message), index + 1); };
    if (what.find("; expected ':'") != std::string::npos) return peek("expected `:`", sep);
    if (what.find("; expected '}'") != std::string::npos) return peek("expected `,` or `}`", sep);
    if (what.find("; expected ']'") != std::string::npos) return peek("expected `,` or `]`", sep);
    bool comma_before = separated && text_[sep] == ',';
    if (what.find("; expected string literal") != std::string::npos) {
      if (comma_before && token < text_.size() && text_[token] == '}') return peek("trailing comma", token);
      return peek("key must be a string", token);
    }
    if (what.find("; expected '[', '{', or a literal") != std::string::npos) {
      if (comma_before && token < text_.size() && text_[token] == ']') return peek("trailing comma", token);
      return peek("expected value", token);
    }
    if (literal) {
      // A token that starts like true, false or null is a misspelt literal, reported where the
      // lexer stopped; anything else is not a value at all.
      bool ident = token < text_.size() && (text_[token] == 't' || text_[token] == 'f' || text_[token] == 'n');
      return ident ? error_at("expected ident", at) : peek("expected value", token);
    }
    if (number) return error_at("invalid number", at);
    if (what.find("number overflow") != std::string::npos) return error_at("number out of range", at);
    if (what.find("forbidden character after backslash") != std::string::npos) return error_at("invalid escape", at);
    if (what.find("control character") != std::string::npos)
      return error_at("control character (\\u0000-\\u001F) found while parsing a string", at);
    // nlohmann: "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while
    // parsing value - invalid string: ill-formed UTF-8 byte; last read: '"x'" -- keep the part after the dash.
    std::string detail = what;
    // Any other failure keeps the part of nlohmann's text after its " - " separator, or all of it
    // when there is none.
    if (auto dash = what.find(" - "); dash != std::string::npos) detail = what.substr(dash + 3);
    return error_at(detail, at);
  }

  // The text ends inside a literal or a number that could still have gone on ("tru", "1.", "-").
  bool cut_short(size_t token, bool literal, bool number) const {
    // For a number only the text's last byte is looked at, since this is asked only when the lexer
    // has reached the end.
    if (token >= text_.size()) return false;
    std::string_view rest = text_.substr(token);
    if (literal)
      return std::string_view("true").starts_with(rest) || std::string_view("false").starts_with(rest) ||
             std::string_view("null").starts_with(rest);
    if (number) {
      char last = text_.back();
      return last == '-' || last == '+' || last == '.' || last == 'e' || last == 'E';
    }
    return false;
  }

  size_t skip_space(size_t i) const {
    while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t' || text_[i] == '\n' || text_[i] == '\r')) ++i;
    return i;
  }

  // An unknown offset leaves the previously recorded token in place.
  void mark_end(size_t offset, bool opened) {
    if (offset == kNoOffset) return;
    last_end_ = offset;
    last_open_ = opened;
  }

  // The last value of a repeated key moves into the place where the key first stood.
  static void keep_last_duplicates(Value& obj) {
    // For a:1, b:2, a:3 the later a moves its value into the first a, giving a:3, b:2; the first
    // key's offset is kept. The map holds views into member keys, and only values move while it is
    // in use, so those views stay valid.
    if (obj.members.size() < 2) return;
    std::unordered_map<std::string_view, size_t> first;
    std::vector<bool> drop(obj.members.size(), false);
    bool any = false;
    for (size_t i = 0; i < obj.members.size(); ++i) {
      auto [it, fresh] = first.try_emplace(obj.members[i].first, i);
      if (fresh) continue;
      obj.members[it->second].second = std::move(obj.members[i].second);
      drop[i] = any = true;
    }
    if (!any) return;
    size_t out = 0;
    for (size_t i = 0; i < obj.members.size(); ++i) {
      if (drop[i]) continue;
      if (out != i) {
        obj.members[out] = std::move(obj.members[i]);
        // Guarded so a key_offsets shorter than members is not indexed past its end.
        if (i < obj.key_offsets.size()) obj.key_offsets[out] = obj.key_offsets[i];
      }
      ++out;
    }
    obj.members.resize(out);
    if (obj.key_offsets.size() > out) obj.key_offsets.resize(out);
  }

  std::string_view text_;
  const char** furthest_;
  size_t max_depth_;
  bool mark_too_deep_;
  size_t skipping_ = 0;  // levels open inside a marked value
  bool last_duplicate_wins_;
  size_t last_end_ = 0;     // after the last complete token: a bracket opened, a key, a value
  bool last_open_ = false;  // that token opened an array or object
  // Containers opened but not yet closed, innermost last.
  std::vector<Value> stack_;
};

void append_escaped(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Two spaces per level, ": " after each key, each element on its own line, and empty containers as
// {} or []. Floats use format_float; integers, booleans and null use nlohmann's dump, with invalid
// UTF-8 replaced.
void write_pretty(std::string& out, const Json& j, int indent) {
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  switch (j.type()) {
    case Json::value_t::object: {
      if (j.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, v] : j.items()) {
        if (!first) out += ',';
        first = false;
        newline(indent + 1);
        append_escaped(out, k);
        out += ": ";
        write_pretty(out, v, indent + 1);
      }
      newline(indent);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (j.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& v : j) {
        if (!first) out += ',';
        first = false;
        newline(indent + 1);
        write_pretty(out, v, indent + 1);
      }
      newline(indent);
      out += ']';
      return;
    }
    case Json::value_t::string:
      append_escaped(out, j.get_ref<const std::string&>());
      return;
    case Json::value_t::number_float:
      out += format_float(j.get<double>());
      return;
    default:
      out += j.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace

std::string Error::text() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->first, position->second);
}

// The line is one more than the line feeds before the offset, and the column is the count of bytes
// since the last line feed. An offset one past a byte therefore gives that byte's 1-based column.
// A fixed offset overrides every offset passed in. Without positioning the error carries no
// position, and offsets past the end are clamped to the text's length.
Error Context::error(std::string message, size_t offset) const {
  Error e{std::move(message), std::nullopt};
  if (fixed_offset_) offset = *fixed_offset_;
  if (positioned_ && offset != kNoOffset) {
    size_t end = std::min(offset, text_.size());
    size_t line = 1, column = 0;
    for (size_t i = 0; i < end; ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    e.position = std::pair{line, column};
  }
  return e;
}

Error Context::long_array(const Value& array, size_t fields, std::string_view record) const {
  size_t count = array.items.size();
  // items[fields] is the first extra element, so callers must pass a field count below the array's
  // length.
  const Value& extra = array.items[fields];
  switch (style_.long_array) {
    case LongArray::NamedLength:
      return error(fmt::format("invalid length {}, expected struct {} with {} elements", count, record, fields),
                   extra.offset);
    case LongArray::FewerElements:
      return error(fmt::format("invalid length {}, expected fewer elements in array", count), extra.offset);
    case LongArray::TrailingCharacters: break;
  }
  // A streaming reader stops at the first byte of the extra element, past the comma before it.
  size_t at = extra.offset;
  // For "[1,2,3]" with two fields, from is 4 (the end of 2); the comma is skipped, i becomes 5
  // (the 3), and the error lands at column 6.
  size_t from = fields == 0 ? array.offset : array.items[fields - 1].end;
  if (positioned_ && from != kNoOffset) {
    auto space = [&](size_t i) {
      while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t' || text_[i] == '\n' || text_[i] == '\r')) ++i;
      return i;
    };
    size_t i = space(from);
    if (fields > 0 && i < text_.size() && text_[i] == ',') i = space(i + 1);
    at = i + 1;
  }
  return error("trailing characters", at);
}

// Depth-first, items before members, and following only branches flagged too_deep; returns the
// first value marked cut, or null.
const Value* Value::first_cut() const {
  if (!too_deep) return nullptr;
  if (cut) return this;
  for (const Value& item : items)
    if (const Value* c = item.first_cut()) return c;
  for (const Member& m : members)
    if (const Value* c = m.second.first_cut()) return c;
  return nullptr;
}

// Sorts every nested object first, then this one. A stable sort keeps the last written of equal
// keys last, and the loop below keeps only that one. For a:1, b:2, a:3 the order is 0, 2, 1:
// member 0 is skipped because the next one shares its key, which gives a:3, b:2. Each kept key
// keeps its own original offset.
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
    offsets.push_back(i < v.key_offsets.size() ? v.key_offsets[i] : kNoOffset);
  }
  v.members = std::move(members);
  v.key_offsets = std::move(offsets);
}

// Linear search that returns the first of equal keys.
const Value* Value::member(std::string_view key) const {
  for (const auto& [k, v] : members)
    if (k == key) return &v;
  return nullptr;
}

// Describes the value's kind and, for a scalar, its content: integer `5`, or a string quoted by
// nlohmann's dump with invalid UTF-8 replaced.
std::string Value::unexpected() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", boolean);
    case Kind::Int: return fmt::format("integer `{}`", int_value);
    case Kind::Uint: return fmt::format("integer `{}`", uint_value);
    case Kind::Float: return fmt::format("floating point `{}`", Json(float_value).dump());
    case Kind::String: return fmt::format("string {}", Json(string).dump(-1, ' ', false, Json::error_handler_t::replace));
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

// Binary and discarded values become Null. Keys get kNoOffset because Json keeps no source
// positions.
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
  // nlohmann's lexer would skip a byte-order mark; only whitespace may stand before the value.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(Context(text).error("expected value", 1));
  const char* furthest = text.data();
  TrackingIterator first{text.data(), &furthest};
  TrackingIterator last{text.data() + text.size(), &furthest};
  TreeBuilder builder(text, &furthest, options);
  bool ok = false;
  try {
    // The last argument makes nlohmann require that nothing but whitespace follow the value.
    ok = Json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    std::string what = e.what();
    if (what.find("number overflow") != std::string::npos) what = "number out of range";
    // Exceptions raised outside the SAX error path are placed where the lexer had got to.
    return std::unexpected(Context(text).error(what, furthest - text.data()));
  }
  if (!ok || !builder.root_) {
    // Without a recorded error, a missing root is reported as running out of input at the text's
    // end.
    if (builder.error_) return std::unexpected(std::move(*builder.error_));
    return std::unexpected(Context(text).error("EOF while parsing a value", text.size()));
  }
  return std::move(*builder.root_);
}

std::string format_float(double d) {
  if (!std::isfinite(d)) return "null";
  // The shortest digits that read back as d, then Python's layout: plain notation while the
  // decimal exponent lies in [-4, 16), else d.ddde+XX with at least two exponent digits.
  char buf[64];
  // 100.0 gives "1e+02", so digits is "1" and exp is 2, and the plain branch writes "100.0". 0.001
  // gives exp -3 and writes "0.001". 1.5 gives digits "15" and exp 0 and writes "1.5". 1e16 stays
  // "1e+16".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return "null";
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  int exp = 0;
  // Skips a leading '+', which from_chars does not accept.
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+'), sci.data() + sci.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Trailing zeros were trimmed from digits just above, but at least one digit is kept, so 0.0
  // comes out as "0.0" and -0.0 as "-0.0".
  std::string out = negative ? "-" : "";
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
      out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, static_cast<size_t>(exp) + 1) + "." + digits.substr(static_cast<size_t>(exp) + 1);
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  out += fmt::format("e{}{:02}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  return out;
}

void write_string(std::string& out, std::string_view s) {
  // Printable ASCII without a quote or backslash is written as it is (every key and most texts);
  // anything else takes the library's escaping, invalid UTF-8 replaced, so the bytes never differ.
  const bool plain = std::ranges::all_of(s, [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
  if (!plain) {
    out += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

// No spaces anywhere. Keys and strings go through write_string and floats through format_float, so
// every float is written in the same layout as in dump_file.
void write_compact(std::string& out, const Json& j) {
  switch (j.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : j.items()) {
        if (!first) out += ',';
        first = false;
        write_string(out, k);
        out += ':';
        write_compact(out, v);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& v : j) {
        if (!first) out += ',';
        first = false;
        write_compact(out, v);
      }
      out += ']';
      return;
    }
    case Json::value_t::string: write_string(out, j.get_ref<const std::string&>()); return;
    case Json::value_t::number_integer: write_integer(out, j.get<int64_t>()); return;
    case Json::value_t::number_unsigned: write_integer(out, j.get<uint64_t>()); return;
    case Json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; return;
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::number_float: out += format_float(j.get<double>()); return;
    default: out += j.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

std::string dump_compact(const Json& j) {
  std::string out;
  write_compact(out, j);
  return out;
}

// The indented form with no line feed after the last bracket.
std::string dump_file(const Json& j) {
  std::string out;
  write_pretty(out, j, 0);
  return out;
}

namespace detail {

// Three or more words are listed with commas: a, b, c gives "expected one of `a`, `b`, `c`".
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
