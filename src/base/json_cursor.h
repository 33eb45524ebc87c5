#pragma once
// Walking a JSON document: the text as it is parsed (`TextCursor`) or a tree already parsed
// (`TreeCursor`), through the same calls, and the context that words and places read errors.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/json_value.h"

namespace base::json {

// What a record's array form with more elements than fields fails with.
enum class LongArray : uint8_t {
  NamedLength,         // "invalid length 5, expected struct Outer with 4 elements"
  TrailingCharacters,  // "trailing characters" where the first extra element begins
  FewerElements,       // "invalid length 5, expected fewer elements in array"
};

struct ReadStyle {
  LongArray long_array = LongArray::NamedLength;
};

// Where a read happens: with the document's text errors carry a line and column.
class Context {
 public:
  Context() = default;
  explicit Context(ReadStyle style) : style_(style) {}
  explicit Context(std::string_view text, ReadStyle style = {}) : text_(text), positioned_(true), style_(style) {}
  // Every error placed at `offset` of `text`: for a value collected from a document and read later,
  // whose errors can only name where the collecting stopped.
  static Context fixed(std::string_view text, size_t offset, ReadStyle style = {}) {
    Context c(text, style);
    c.fixed_offset_ = offset;
    return c;
  }

  const ReadStyle& style() const { return style_; }
  // For `v` collected whole and read afterwards: every error placed after it, worded by `style`.
  Context collected(const Value& v, ReadStyle style) const {
    if (!positioned_) return Context(style);
    return fixed(text_, v.end, style);
  }

  Error error(std::string message, size_t offset) const;
  Error invalid_type(const Value& v, std::string_view expected) const {
    return error(fmt::format("invalid type: {}, expected {}", v.unexpected(), expected), v.offset);
  }
  Error invalid_value(const Value& v, std::string_view expected) const {
    return error(fmt::format("invalid value: {}, expected {}", v.unexpected(), expected), v.offset);
  }
  Error too_deep(const Value& cut) const { return error("recursion limit exceeded", cut.offset); }
  // An array of `count` elements where `record` has `fields`, worded by the style: `extra` is the
  // offset of the first extra element, `from` the end of the element before it (or of the "[").
  Error long_array(size_t count, size_t extra, size_t from, size_t fields, std::string_view record) const;

 private:
  std::string_view text_;
  bool positioned_ = false;
  std::optional<size_t> fixed_offset_;
  ReadStyle style_;
};

//
// The codecs read from either cursor through the same few calls:
//   peek()         the next value's first token: a scalar in full, an array or object as its kind,
//                  offset and `cut` only (contents not read yet); the same until the value is used
//   take()         the scalar peeked is used
//   enter()        steps into the array or object peeked (never a cut one)
//   next_item()    in an array entered: true with the cursor at the next element, false past "]"
//   next_member()  in an object entered: true with the key (valid until the next call) and the
//                  cursor at its value, false past "}"
//   end()          the offset after the array or object left last
//   skip()         passes over the next value; collect() gives it as a tree
//   long_array()   at the first extra element of a record's array form: the error to report

// Reads the text as it parses it. Errors carry the document's line and column.
class TextCursor {
 public:
  TextCursor(std::string_view text, const ParseOptions& options = {}, ReadStyle style = {});
  ~TextCursor();
  TextCursor(const TextCursor&) = delete;
  TextCursor& operator=(const TextCursor&) = delete;

  const Context& context() const;
  [[nodiscard]] std::expected<const Value*, Error> peek();
  void take();
  void enter();
  [[nodiscard]] std::expected<bool, Error> next_item();
  [[nodiscard]] std::expected<bool, Error> next_member(std::string_view& key, size_t& key_offset);
  size_t end() const;
  [[nodiscard]] std::expected<void, Error> skip();
  [[nodiscard]] std::expected<Value, Error> collect();
  [[nodiscard]] Error long_array(size_t fields, std::string_view record);
  // ParseOptions::last_duplicate_wins: an object is collected before a record reads it.
  bool keeps_last_duplicate() const;
  // Only whitespace may follow the document's value.
  [[nodiscard]] std::expected<void, Error> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads a tree already parsed, with the errors `ctx` places.
class TreeCursor {
 public:
  TreeCursor(const Value& root, const Context& ctx) : ctx_(ctx), at_(&root) {}

  const Context& context() const { return ctx_; }
  [[nodiscard]] std::expected<const Value*, Error> peek() const { return at_; }
  void take() {}
  void enter() { frames_.push_back({at_, 0}); }
  [[nodiscard]] std::expected<bool, Error> next_item();
  [[nodiscard]] std::expected<bool, Error> next_member(std::string_view& key, size_t& key_offset);
  size_t end() const { return end_; }
  [[nodiscard]] std::expected<void, Error> skip() { return {}; }
  [[nodiscard]] std::expected<std::reference_wrapper<const Value>, Error> collect() const { return std::cref(*at_); }
  [[nodiscard]] Error long_array(size_t fields, std::string_view record) const;
  bool keeps_last_duplicate() const { return false; }

 private:
  struct Frame {
    const Value* value;
    size_t next;
  };
  bool leave();

  Context ctx_;
  const Value* at_;
  std::vector<Frame> frames_;
  size_t end_ = kNoOffset;
};

}  // namespace base::json
