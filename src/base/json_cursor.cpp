// The cursors: the pull parser over the text (TextCursor) and the walk of a tree (TreeCursor), and the
// error texts with their line and column.
#include "base/json.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include "base/utf8.h"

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
  const char** furthest = nullptr;

  reference operator*() const { return *p; }
  TrackingIterator& operator++() {
    ++p;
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

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The last value of a repeated key moves into the place where the key first stood.
void keep_last_duplicates(Value& obj) {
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
      if (i < obj.key_offsets.size()) obj.key_offsets[out] = obj.key_offsets[i];
    }
    ++out;
  }
  obj.members.resize(out);
  if (obj.key_offsets.size() > out) obj.key_offsets.resize(out);
}

}  // namespace

// A pull parser over nlohmann's lexer: the grammar of nlohmann's own parser, one token at a time,
// driven by whoever reads. It keeps the few facts its error texts need (the end of the last token
// that completed something, the open arrays and objects) as the tree builder it replaces did, so
// texts and positions stay those of a whole-document parse.
struct TextCursor::Impl {
  using Adapter = decltype(nlohmann::detail::input_adapter(TrackingIterator{}, TrackingIterator{}));
  using Lexer = nlohmann::detail::lexer<Json, Adapter>;
  using Token = Lexer::token_type;

  Impl(std::string_view text, const ParseOptions& options, ReadStyle style)
      : text(text),
        options(options),
        ctx(text, style),
        furthest(text.data()),
        lexer(nlohmann::detail::input_adapter(TrackingIterator{text.data(), &furthest},
                                              TrackingIterator{text.data() + text.size(), &furthest})) {}

  std::string_view text;
  ParseOptions options;
  Context ctx;
  const char* furthest;
  Lexer lexer;
  Token token = Token::uninitialized;  // the token read last, not yet used
  bool started = false;
  bool opened = false;              // an array or object was entered and nothing read in it yet
  std::optional<Value> head;        // the current token as peek() gives it
  std::vector<Value::Kind> open;    // arrays and objects entered, outside cut ones
  size_t quiet = 0;                 // levels open inside a cut value: no depth, no bookkeeping
  size_t left = kNoOffset;          // after the array or object left last
  size_t value_end = 0;             // after the value used last (or the "[" or "{" entered last)
  size_t last_end = 0;              // after the last complete token: a bracket opened, a key, a value
  bool last_open = false;           // that token opened an array or object
  std::string key;

  size_t here() const { return static_cast<size_t>(furthest - text.data()); }
  Token scan() { return token = lexer.scan(); }

  void mark_end(size_t offset, bool opened_it) {
    if (quiet) return;
    last_end = offset;
    last_open = opened_it;
  }

  std::unexpected<Error> fail(std::string message, size_t offset) const {
    return std::unexpected(ctx.error(std::move(message), offset));
  }

  // What nlohmann's parser reports for the current token where `expected` was due, in `context`.
  std::unexpected<Error> syntax(Token expected, const char* context) const {
    std::string what = fmt::format("syntax error while parsing {} - ", context);
    if (token == Token::parse_error)
      what += fmt::format("{}; last read: '{}'", lexer.get_error_message(), lexer.get_token_string());
    else
      what += fmt::format("unexpected {}", Lexer::token_type_name(token));
    if (expected != Token::uninitialized) what += fmt::format("; expected {}", Lexer::token_type_name(expected));
    return std::unexpected(describe(lexer.get_token_string(), what));
  }

  std::expected<const Value*, Error> peek() {
    if (head) return &*head;
    if (!started) {
      started = true;
      // nlohmann's lexer would skip a byte-order mark; only whitespace may stand before the value.
      if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value", 1);
      scan();
    }
    Value v;
    switch (token) {
      case Token::begin_array:
      case Token::begin_object:
        v.kind = token == Token::begin_array ? Value::Kind::Array : Value::Kind::Object;
        v.offset = here();
        if (!quiet && open.size() + 1 > options.max_depth) {
          if (!options.mark_too_deep) return fail("recursion limit exceeded", here());
          // Stands for contents that will be passed over.
          v.end = v.offset;
          v.too_deep = v.cut = true;
          mark_end(v.end, false);
        } else {
          mark_end(v.offset, true);
        }
        break;
      case Token::literal_null: break;
      case Token::literal_true:
      case Token::literal_false:
        v.kind = Value::Kind::Bool;
        v.boolean = token == Token::literal_true;
        break;
      case Token::value_integer:
        v.kind = Value::Kind::Int;
        v.int_value = lexer.get_number_integer();
        break;
      case Token::value_unsigned:
        v.kind = Value::Kind::Uint;
        v.uint_value = lexer.get_number_unsigned();
        break;
      case Token::value_float:
        v.kind = Value::Kind::Float;
        v.float_value = lexer.get_number_float();
        if (!std::isfinite(v.float_value)) return std::unexpected(describe(lexer.get_token_string(), "number overflow"));
        break;
      case Token::value_string:
        v.kind = Value::Kind::String;
        v.string = std::move(lexer.get_string());
        break;
      case Token::parse_error: return syntax(Token::uninitialized, "value");
      default: return syntax(Token::literal_or_value, "value");
    }
    if (v.kind != Value::Kind::Array && v.kind != Value::Kind::Object) {
      v.offset = v.end = scalar_end(v.kind);
      mark_end(v.end, false);
    }
    head = std::move(v);
    return &*head;
  }

  // The lexer reads one character past a number before it knows the number has ended.
  size_t scalar_end(Value::Kind kind) const {
    size_t at = here();
    bool number = kind == Value::Kind::Int || kind == Value::Kind::Uint || kind == Value::Kind::Float;
    if (number && at > 0 && at <= text.size()) {
      char last = text[at - 1];
      bool part = (last >= '0' && last <= '9') || last == '.' || last == 'e' || last == 'E' || last == '+' ||
                  last == '-';
      if (!part) --at;
    }
    return at;
  }

  void take() {
    value_end = head->end;
    head.reset();
  }

  void enter() {
    if (!quiet) open.push_back(head->kind);
    value_end = head->offset;
    head.reset();
    opened = true;
  }

  void close() {
    left = value_end = here();
    if (quiet) return;
    open.pop_back();
    mark_end(left, false);
  }

  std::expected<bool, Error> next_item() {
    if (std::exchange(opened, false)) {
      if (scan() != Token::end_array) return true;
    } else if (scan() == Token::value_separator) {
      scan();
      return true;
    } else if (token != Token::end_array) {
      return syntax(Token::end_array, "array");
    }
    close();
    return false;
  }

  std::expected<bool, Error> next_member(std::string_view& out_key, size_t& key_offset) {
    if (std::exchange(opened, false)) {
      if (scan() == Token::end_object) return close(), false;
    } else if (scan() == Token::value_separator) {
      scan();
    } else if (token == Token::end_object) {
      return close(), false;
    } else {
      return syntax(Token::end_object, "object");
    }
    if (token != Token::value_string) return syntax(Token::value_string, "object key");
    key = std::move(lexer.get_string());
    key_offset = here();
    mark_end(key_offset, false);
    if (scan() != Token::name_separator) return syntax(Token::name_separator, "object separator");
    scan();
    out_key = key;
    return true;
  }

  // Past the rest of the array or object peeked, however deep; a cut one without any bookkeeping.
  std::expected<void, Error> pass() {
    struct Level {
      bool array;
      bool cut;
    };
    std::vector<Level> levels;
    std::string_view k;
    size_t k_offset = 0;
    do {
      if (head) {
        if (head->kind != Value::Kind::Array && head->kind != Value::Kind::Object) {
          take();
        } else {
          levels.push_back({head->kind == Value::Kind::Array, head->cut});
          quiet += head->cut;
          enter();
        }
      }
      auto more = levels.back().array ? next_item() : next_member(k, k_offset);
      if (!more) return std::unexpected(std::move(more).error());
      if (!*more) {
        quiet -= levels.back().cut;
        levels.pop_back();
      } else if (auto v = peek(); !v) {
        return std::unexpected(std::move(v).error());
      }
    } while (!levels.empty());
    return {};
  }

  std::expected<void, Error> skip() {
    auto v = peek();
    if (!v) return std::unexpected(std::move(v).error());
    if ((*v)->kind != Value::Kind::Array && (*v)->kind != Value::Kind::Object) {
      take();
      return {};
    }
    return pass();
  }

  std::expected<Value, Error> collect() {
    if (auto peeked = peek(); !peeked) return std::unexpected(std::move(peeked).error());
    Value v = std::move(*head);  // what take(), enter() and pass() still look at is not moved
    bool array = v.kind == Value::Kind::Array;
    if (!array && v.kind != Value::Kind::Object) {
      take();
      return v;
    }
    if (v.cut) {
      if (auto passed = pass(); !passed) return std::unexpected(std::move(passed).error());
      return v;
    }
    enter();
    std::string_view k;
    size_t k_offset = 0;
    for (;;) {
      auto more = array ? next_item() : next_member(k, k_offset);
      if (!more) return std::unexpected(std::move(more).error());
      if (!*more) break;
      if (!array) {
        v.members.push_back({std::string(k), Value{}});
        v.key_offsets.push_back(k_offset);
      }
      auto item = collect();
      if (!item) return item;
      v.too_deep = v.too_deep || item->too_deep;
      (array ? v.items.emplace_back() : v.members.back().second) = std::move(*item);
    }
    v.end = left;
    if (options.last_duplicate_wins && !array) keep_last_duplicates(v);
    return v;
  }

  Error long_array(size_t fields, std::string_view record) {
    size_t from = value_end;
    auto extra = peek();
    if (!extra) return std::move(extra).error();
    size_t at = (*extra)->offset;
    size_t count = fields + 1;
    if (ctx.style().long_array != LongArray::TrailingCharacters) {
      // The length counts every element: the rest is passed over.
      for (bool more = true; more; count += more) {
        if (auto skipped = skip(); !skipped) return std::move(skipped).error();
        auto next = next_item();
        if (!next) return std::move(next).error();
        more = *next;
      }
    }
    return ctx.long_array(count, at, from, fields, record);
  }

  std::expected<void, Error> finish() {
    if (scan() != Token::end_of_input) return syntax(Token::end_of_input, "value");
    return {};
  }

  Error error_at(std::string message, size_t offset) const { return Context(text).error(std::move(message), offset); }

  // nlohmann's texts turned into the ones the rest of the program (and the service's documents) word
  // their failures with, each placed where a streaming reader would stop: at the offending byte.
  Error describe(const std::string& last_token, std::string_view what) const {
    size_t at = here();
    if (what.find("; expected end of input") != std::string::npos) {
      // The offending character has been read; point at it.
      return error_at("trailing characters", at);
    }
    // Where the offending token starts: past white space, and past the separator that came before it.
    size_t sep = skip_space(last_end);
    bool separated = !last_open && sep < text.size() && (text[sep] == ',' || text[sep] == ':');
    size_t token_at = separated ? skip_space(sep + 1) : sep;
    bool literal = what.find("invalid literal") != std::string::npos;
    bool number = what.find("invalid number") != std::string::npos;
    bool string = what.find("missing closing quote") != std::string::npos;
    bool at_end = at >= text.size();
    bool eof = at_end && (last_token.empty() || last_token.find("<end of input>") != std::string::npos ||
                          what.find("end of input") != std::string::npos || string ||
                          cut_short(token_at, literal, number));
    if (eof) {
      const char* what_kind = "a value";
      if (string) what_kind = "a string";
      else if (!open.empty() && !separated && !literal && !number)
        what_kind = open.back() == Value::Kind::Object ? "an object" : "a list";
      return error_at(fmt::format("EOF while parsing {}", what_kind), at);
    }
    auto peek_at = [&](std::string_view message, size_t index) { return error_at(std::string(message), index + 1); };
    if (what.find("; expected ':'") != std::string::npos) return peek_at("expected `:`", sep);
    if (what.find("; expected '}'") != std::string::npos) return peek_at("expected `,` or `}`", sep);
    if (what.find("; expected ']'") != std::string::npos) return peek_at("expected `,` or `]`", sep);
    bool comma_before = separated && text[sep] == ',';
    if (what.find("; expected string literal") != std::string::npos) {
      if (comma_before && token_at < text.size() && text[token_at] == '}') return peek_at("trailing comma", token_at);
      return peek_at("key must be a string", token_at);
    }
    if (what.find("; expected '[', '{', or a literal") != std::string::npos) {
      if (comma_before && token_at < text.size() && text[token_at] == ']') return peek_at("trailing comma", token_at);
      return peek_at("expected value", token_at);
    }
    if (literal) {
      bool ident = token_at < text.size() && (text[token_at] == 't' || text[token_at] == 'f' || text[token_at] == 'n');
      return ident ? error_at("expected ident", at) : peek_at("expected value", token_at);
    }
    if (number) return error_at("invalid number", at);
    if (what.find("number overflow") != std::string::npos) return error_at("number out of range", at);
    if (what.find("forbidden character after backslash") != std::string::npos) return error_at("invalid escape", at);
    if (what.find("control character") != std::string::npos)
      return error_at("control character (\\u0000-\\u001F) found while parsing a string", at);
    // "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '"x'" --
    // keep the part after the dash.
    std::string_view detail = what;
    if (auto dash = what.find(" - "); dash != std::string::npos) detail = what.substr(dash + 3);
    return error_at(std::string(detail), at);
  }

  // The text ends inside a literal or a number that could still have gone on ("tru", "1.", "-").
  bool cut_short(size_t token_at, bool literal, bool number) const {
    if (token_at >= text.size()) return false;
    std::string_view rest = text.substr(token_at);
    if (literal)
      return std::string_view("true").starts_with(rest) || std::string_view("false").starts_with(rest) ||
             std::string_view("null").starts_with(rest);
    if (number) {
      char last = text.back();
      return last == '-' || last == '+' || last == '.' || last == 'e' || last == 'E';
    }
    return false;
  }

  size_t skip_space(size_t i) const {
    while (i < text.size() && is_space(text[i])) ++i;
    return i;
  }
};

TextCursor::TextCursor(std::string_view text, const ParseOptions& options, ReadStyle style)
    : impl_(std::make_unique<Impl>(text, options, style)) {}
TextCursor::~TextCursor() = default;
const Context& TextCursor::context() const { return impl_->ctx; }
std::expected<const Value*, Error> TextCursor::peek() { return impl_->peek(); }
void TextCursor::take() { impl_->take(); }
void TextCursor::enter() { impl_->enter(); }
std::expected<bool, Error> TextCursor::next_item() { return impl_->next_item(); }
std::expected<bool, Error> TextCursor::next_member(std::string_view& key, size_t& key_offset) {
  return impl_->next_member(key, key_offset);
}
size_t TextCursor::end() const { return impl_->left; }
std::expected<void, Error> TextCursor::skip() { return impl_->skip(); }
std::expected<Value, Error> TextCursor::collect() { return impl_->collect(); }
Error TextCursor::long_array(size_t fields, std::string_view record) { return impl_->long_array(fields, record); }
bool TextCursor::keeps_last_duplicate() const { return impl_->options.last_duplicate_wins; }
std::expected<void, Error> TextCursor::finish() { return impl_->finish(); }

std::expected<bool, Error> TreeCursor::next_item() {
  Frame& f = frames_.back();
  if (f.next == f.value->items.size()) return leave();
  at_ = &f.value->items[f.next++];
  return true;
}

std::expected<bool, Error> TreeCursor::next_member(std::string_view& key, size_t& key_offset) {
  Frame& f = frames_.back();
  if (f.next == f.value->members.size()) return leave();
  size_t i = f.next++;
  key = f.value->members[i].first;
  key_offset = i < f.value->key_offsets.size() ? f.value->key_offsets[i] : kNoOffset;
  at_ = &f.value->members[i].second;
  return true;
}

bool TreeCursor::leave() {
  end_ = frames_.back().value->end;
  frames_.pop_back();
  return false;
}

Error TreeCursor::long_array(size_t fields, std::string_view record) const {
  const Value& array = *frames_.back().value;
  size_t from = fields == 0 ? array.offset : array.items[fields - 1].end;
  return ctx_.long_array(array.items.size(), array.items[fields].offset, from, fields, record);
}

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

Error Context::long_array(size_t count, size_t extra, size_t from, size_t fields, std::string_view record) const {
  switch (style_.long_array) {
    case LongArray::NamedLength:
      return error(fmt::format("invalid length {}, expected struct {} with {} elements", count, record, fields), extra);
    case LongArray::FewerElements:
      return error(fmt::format("invalid length {}, expected fewer elements in array", count), extra);
    case LongArray::TrailingCharacters: break;
  }
  // A streaming reader stops at the first byte of the extra element, past the comma before it.
  size_t at = extra;
  if (positioned_ && from != kNoOffset) {
    auto space = [&](size_t i) {
      while (i < text_.size() && is_space(text_[i])) ++i;
      return i;
    };
    size_t i = space(from);
    if (fields > 0 && i < text_.size() && text_[i] == ',') i = space(i + 1);
    at = i + 1;
  }
  return error("trailing characters", at);
}

}  // namespace base::json
