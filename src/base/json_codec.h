#pragma once
// Typed JSON records: each type read from a cursor (or a tree) with exact error texts, and
// written in its record's key order. base/json.h says how reading streams.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json_cursor.h"
#include "base/json_value.h"

namespace base::json {

// ---- Descriptions -------------------------------------------------------------------------------

enum FieldFlags : unsigned {
  kDefault = 0,
  kRequired = 1,    // reading fails when missing
  kSkipIfNone = 2,  // an unset optional is left out when writing
};

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  unsigned flags = kDefault;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member, unsigned flags = kDefault) {
  return Field<T, M>{name, member, flags};
}

// Specialise with `static constexpr std::string_view name` and `static constexpr auto fields`.
template <class T>
struct Describe;

// Specialise with `static constexpr std::string_view name` and `static constexpr std::array variants`
// of {value, "word"} pairs.
template <class T>
struct DescribeEnum;

// Specialise for anything else: `static std::expected<T, Error> read(const Value&, const Context&)`
// and `static Json write(const T&)`. Read from a document, such a codec gets its value collected
// first; one that adds `template <class S> static std::expected<T, Error> read(S& cursor)` reads
// from either cursor directly, and one marked `static constexpr bool kScalar = true` is handed the
// peeked token (scalars only: any array or object is the wrong type for it).
template <class T>
struct Codec;

template <class T>
concept Described = requires { Describe<T>::fields; };
template <class T>
concept DescribedEnum = requires { DescribeEnum<T>::variants; };

// ---- Entry points -------------------------------------------------------------------------------

template <class T>
[[nodiscard]] std::expected<T, Error> read(const Value& v, const Context& ctx) {
  if (const Value* cut = v.first_cut()) return std::unexpected(ctx.too_deep(*cut));
  return Codec<T>::read(v, ctx);
}

namespace detail {
template <class T, class S>
concept ReadsCursor = requires(S& cursor) { Codec<T>::read(cursor); };
template <class T>
concept ReadsScalar = Codec<T>::kScalar;

// A scalar codec on the token peeked, which is used only when it reads.
template <class T, class S>
[[nodiscard]] std::expected<T, Error> read_peeked(S& cursor) {
  auto head = cursor.peek();
  if (!head) return std::unexpected(std::move(head).error());
  auto out = Codec<T>::read(**head, cursor.context());
  if (out) cursor.take();
  return out;
}
}  // namespace detail

// The cursor's next value as T.
template <class T, class S>
[[nodiscard]] std::expected<T, Error> read_next(S& cursor) {
  if constexpr (detail::ReadsCursor<T, S>) {
    return Codec<T>::read(cursor);
  } else if constexpr (detail::ReadsScalar<T>) {
    return detail::read_peeked<T>(cursor);
  } else {
    auto v = cursor.collect();
    if (!v) return std::unexpected(std::move(v).error());
    return Codec<T>::read(*v, cursor.context());
  }
}

// `read(cursor)` over a whole document, then nothing but whitespace after it.
template <class F>
[[nodiscard]] auto read_document(std::string_view text, const ParseOptions& options, ReadStyle style, F&& read)
    -> std::invoke_result_t<F&, TextCursor&> {
  TextCursor cursor(text, options, style);
  auto out = read(cursor);
  if (!out) return out;
  if (auto end = cursor.finish(); !end) return std::unexpected(std::move(end).error());
  return out;
}

// A whole document to T, read as it is parsed; errors carry line and column.
template <class T>
[[nodiscard]] std::expected<T, Error> from_text(std::string_view text, const ParseOptions& options = {},
                                                ReadStyle style = {}) {
  return read_document(text, options, style, [](TextCursor& cursor) { return read_next<T>(cursor); });
}

// An already parsed value to T; errors carry no position. A value holding a part nested too deep
// fails as a document nested too deep does.
template <class T>
[[nodiscard]] std::expected<T, Error> from_value(const Value& v) {
  if (v.too_deep) return std::unexpected(Error{"recursion limit exceeded", std::nullopt});
  return Codec<T>::read(v, Context());
}

template <class T>
Json to_json(const T& value) {
  return Codec<T>::write(value);
}

// The bytes of dump_compact(to_json(value)), written without building the tree: for replies too
// large for one (a week of battery samples). The codecs here write their own text; a codec of its
// own may add `static void write_text(std::string&, const T&)`, and one without goes through its tree.
template <class T>
concept WritesText = requires(std::string& out, const T& v) { Codec<T>::write_text(out, v); };
template <class T>
void write_text(std::string& out, const T& value) {
  if constexpr (WritesText<T>)
    Codec<T>::write_text(out, value);
  else
    write_compact(out, Codec<T>::write(value));
}
template <class T>
std::string to_text(const T& value) {
  std::string out;
  write_text(out, value);
  return out;
}

// ---- Codecs -------------------------------------------------------------------------------------

template <>
struct Codec<bool> {
  static constexpr bool kScalar = true;
  [[nodiscard]] static std::expected<bool, Error> read(const Value& v, const Context& ctx) {
    if (v.kind != Value::Kind::Bool) return std::unexpected(ctx.invalid_type(v, "a boolean"));
    return v.boolean;
  }
  static Json write(bool b) { return b; }
  static void write_text(std::string& out, bool b) { out += b ? "true" : "false"; }
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, int64_t>) return "i64";
  else return "an integer";
}

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
  static constexpr bool kScalar = true;
  [[nodiscard]] static std::expected<T, Error> read(const Value& v, const Context& ctx) {
    constexpr auto name = integer_name<T>();
    if (v.kind == Value::Kind::Uint) {
      if (v.uint_value > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(ctx.invalid_value(v, name));
      return static_cast<T>(v.uint_value);
    }
    if (v.kind == Value::Kind::Int) {
      if (v.int_value < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (v.int_value >= 0 && static_cast<uint64_t>(v.int_value) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
        return std::unexpected(ctx.invalid_value(v, name));
      return static_cast<T>(v.int_value);
    }
    return std::unexpected(ctx.invalid_type(v, name));
  }
  static Json write(T n) { return n; }
  static void write_text(std::string& out, T n) { write_integer(out, n); }
};

template <>
struct Codec<double> {
  static constexpr bool kScalar = true;
  [[nodiscard]] static std::expected<double, Error> read(const Value& v, const Context& ctx) {
    switch (v.kind) {
      case Value::Kind::Float: return v.float_value;
      case Value::Kind::Int: return static_cast<double>(v.int_value);
      case Value::Kind::Uint: return static_cast<double>(v.uint_value);
      default: return std::unexpected(ctx.invalid_type(v, "f64"));
    }
  }
  static Json write(double d) { return d; }
  static void write_text(std::string& out, double d) { out += format_float(d); }
};

template <>
struct Codec<std::string> {
  static constexpr bool kScalar = true;
  [[nodiscard]] static std::expected<std::string, Error> read(const Value& v, const Context& ctx) {
    if (v.kind != Value::Kind::String) return std::unexpected(ctx.invalid_type(v, "a string"));
    return v.string;
  }
  static Json write(const std::string& s) { return s; }
  static void write_text(std::string& out, const std::string& s) { write_string(out, s); }
};

// Any JSON value, kept as it is.
template <>
struct Codec<Json> {
  [[nodiscard]] static std::expected<Json, Error> read(const Value& v, const Context& ctx) {
    if (const Value* cut = v.first_cut()) return std::unexpected(ctx.too_deep(*cut));
    return v.to_json();
  }
  static Json write(const Json& j) { return j; }
  static void write_text(std::string& out, const Json& j) { write_compact(out, j); }
};

template <class T>
struct Codec<std::optional<T>> {
  template <class S>
  [[nodiscard]] static std::expected<std::optional<T>, Error> read(S& cursor) {
    auto head = cursor.peek();
    if (!head) return std::unexpected(std::move(head).error());
    if ((*head)->is_null()) {
      cursor.take();
      return std::optional<T>();
    }
    auto inner = read_next<T>(cursor);
    if (!inner) return std::unexpected(std::move(inner).error());
    return std::optional<T>(std::move(*inner));
  }
  [[nodiscard]] static std::expected<std::optional<T>, Error> read(const Value& v, const Context& ctx) {
    TreeCursor cursor(v, ctx);
    return read(cursor);
  }
  static Json write(const std::optional<T>& o) { return o ? Codec<T>::write(*o) : Json(nullptr); }
  static void write_text(std::string& out, const std::optional<T>& o) {
    if (o)
      base::json::write_text(out, *o);
    else
      out += "null";
  }
};

// The cursor's next value as a list of T: an array, each element read as it comes.
template <class T, class S>
[[nodiscard]] std::expected<std::vector<T>, Error> read_sequence(S& cursor) {
  auto head = cursor.peek();
  if (!head) return std::unexpected(std::move(head).error());
  if ((*head)->cut) return std::unexpected(cursor.context().too_deep(**head));
  if ((*head)->kind != Value::Kind::Array) return std::unexpected(cursor.context().invalid_type(**head, "a sequence"));
  cursor.enter();
  std::vector<T> out;
  for (;;) {
    auto more = cursor.next_item();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) return out;
    auto x = read_next<T>(cursor);
    if (!x) return std::unexpected(std::move(x).error());
    out.push_back(std::move(*x));
  }
}

template <class T>
struct Codec<std::vector<T>> {
  template <class S>
  [[nodiscard]] static std::expected<std::vector<T>, Error> read(S& cursor) {
    return read_sequence<T>(cursor);
  }
  [[nodiscard]] static std::expected<std::vector<T>, Error> read(const Value& v, const Context& ctx) {
    TreeCursor cursor(v, ctx);
    return read(cursor);
  }
  static Json write(const std::vector<T>& xs) {
    Json j = Json::array();
    for (const T& x : xs) j.push_back(Codec<T>::write(x));
    return j;
  }
  static void write_text(std::string& out, const std::vector<T>& xs) {
    out += '[';
    for (size_t i = 0; i < xs.size(); ++i) {
      if (i) out += ',';
      base::json::write_text(out, xs[i]);
    }
    out += ']';
  }
};

namespace detail {

std::string expected_variants(const std::vector<std::string_view>& words);

// A wrong text as an error quotes it: its first 200 characters, then "…" when there was more, so
// that a huge value does not come back whole in the error.
constexpr size_t kEchoedChars = 200;
std::string echoed(std::string_view text);

// A key that write_string writes as it is: printable ASCII without a quote or backslash.
constexpr bool plain_key(std::string_view key) {
  for (char c : key)
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') return false;
  return key.size() <= 64;
}

template <class T>
constexpr bool is_optional = false;
template <class T>
constexpr bool is_optional<std::optional<T>> = true;

}  // namespace detail

template <DescribedEnum E>
struct Codec<E> {
  using D = DescribeEnum<E>;

  [[nodiscard]] static std::expected<E, Error> from_word(const std::string& word, size_t offset, const Context& ctx) {
    for (const auto& [value, name] : D::variants)
      if (name == word) return value;
    std::vector<std::string_view> words;
    for (const auto& [value, name] : D::variants) words.push_back(name);
    return std::unexpected(
        ctx.error(fmt::format("unknown variant `{}`, {}", detail::echoed(word), detail::expected_variants(words)), offset));
  }

  [[nodiscard]] static std::expected<E, Error> read(const Value& v, const Context& ctx) {
    if (v.kind == Value::Kind::String) return from_word(v.string, v.offset, ctx);
    if (v.kind == Value::Kind::Object) {
      if (v.members.size() != 1)
        return std::unexpected(ctx.error("invalid value: map, expected map with a single key", v.offset));
      const auto& [key, inner] = v.members.front();
      auto e = from_word(key, v.key_offsets.empty() ? kNoOffset : v.key_offsets.front(), ctx);
      if (!e) return e;
      if (!inner.is_null()) return std::unexpected(ctx.invalid_type(inner, "unit variant"));
      return e;
    }
    return std::unexpected(ctx.invalid_type(v, fmt::format("enum {}", D::name)));
  }
  // A word is a scalar; the one-key object form is small and read collected.
  template <class S>
  [[nodiscard]] static std::expected<E, Error> read(S& cursor) {
    auto head = cursor.peek();
    if (!head) return std::unexpected(std::move(head).error());
    if ((*head)->kind != Value::Kind::Object) return detail::read_peeked<E>(cursor);
    auto v = cursor.collect();
    if (!v) return std::unexpected(std::move(v).error());
    return read(*v, cursor.context());
  }

  static Json write(E e) {
    for (const auto& [value, name] : D::variants)
      if (value == e) return std::string(name);
    return nullptr;
  }
  static void write_text(std::string& out, E e) {
    for (const auto& [value, name] : D::variants)
      if (value == e) return write_string(out, name);
    out += "null";
  }
};

template <Described T>
struct Codec<T> {
  using D = Describe<T>;
  static constexpr size_t kFields = std::tuple_size_v<std::decay_t<decltype(D::fields)>>;

  template <class S>
  [[nodiscard]] static std::expected<T, Error> read(S& cursor) {
    auto head = cursor.peek();
    if (!head) return std::unexpected(std::move(head).error());
    const Value& v = **head;
    const Context& ctx = cursor.context();
    if (v.cut) return std::unexpected(ctx.too_deep(v));
    if (v.kind == Value::Kind::Object && cursor.keeps_last_duplicate()) {
      // Which of two equal keys counts is known only at the end of the object.
      auto collected = cursor.collect();
      if (!collected) return std::unexpected(std::move(collected).error());
      TreeCursor tree(*collected, ctx);
      return read(tree);
    }
    if (v.kind == Value::Kind::Object) {
      cursor.enter();
      return read_members(cursor);
    }
    if (v.kind == Value::Kind::Array) {
      cursor.enter();
      return read_elements(cursor);
    }
    return std::unexpected(ctx.invalid_type(v, fmt::format("struct {}", D::name)));
  }
  [[nodiscard]] static std::expected<T, Error> read(const Value& v, const Context& ctx) {
    TreeCursor cursor(v, ctx);
    return read(cursor);
  }

  static Json write(const T& value) {
    Json j = Json::object();
    std::apply([&](const auto&... f) { (write_field(j, value, f), ...); }, D::fields);
    return j;
  }
  static void write_text(std::string& out, const T& value) {
    out += '{';
    bool first = true;
    std::apply([&](const auto&... f) { (write_field_text(out, first, value, f), ...); }, D::fields);
    out += '}';
  }

 private:
  // Every name is a plain key: the separator, the quoted name and the colon go out in one append
  // (a long reply, such as a week of battery samples, is mostly keys).
  static constexpr bool kPlainNames =
      std::apply([](const auto&... f) { return (detail::plain_key(f.name) && ...); }, D::fields);

  template <class F>
  static void write_field_text(std::string& out, bool& first, const T& value, const F& f) {
    const auto& m = value.*(f.member);
    using M = std::decay_t<decltype(m)>;
    if constexpr (detail::is_optional<M>) {
      if ((f.flags & kSkipIfNone) && !m) return;
    }
    if constexpr (kPlainNames) {
      char key[68];
      size_t n = 0;
      if (!first) key[n++] = ',';
      key[n++] = '"';
      f.name.copy(key + n, f.name.size());
      n += f.name.size();
      key[n++] = '"';
      key[n++] = ':';
      out.append(key, n);
    } else {
      if (!first) out += ',';
      write_string(out, f.name);
      out += ':';
    }
    first = false;
    base::json::write_text(out, m);
  }

  template <class F>
  static void write_field(Json& j, const T& value, const F& f) {
    const auto& m = value.*(f.member);
    using M = std::decay_t<decltype(m)>;
    if constexpr (detail::is_optional<M>) {
      if ((f.flags & kSkipIfNone) && !m) return;
    }
    j[std::string(f.name)] = Codec<M>::write(m);
  }

  static size_t field_index(std::string_view key) {
    size_t index = 0;
    bool known = false;
    std::apply([&](const auto&... f) { ((known ? void() : f.name == key ? void(known = true) : void(++index)), ...); },
               D::fields);
    return index;
  }

  template <class S>
  [[nodiscard]] static std::expected<T, Error> read_members(S& cursor) {
    const Context& ctx = cursor.context();
    T out{};
    std::array<bool, kFields> seen{};
    std::string_view key;
    size_t key_offset = kNoOffset;
    for (;;) {
      auto more = cursor.next_member(key, key_offset);
      if (!more) return std::unexpected(std::move(more).error());
      if (!*more) break;
      size_t index = field_index(key);
      if (index == kFields) {
        if (auto skipped = cursor.skip(); !skipped) return std::unexpected(std::move(skipped).error());
        continue;
      }
      if (seen[index]) return std::unexpected(ctx.error(fmt::format("duplicate field `{}`", key), key_offset));
      seen[index] = true;
      std::optional<Error> err;
      read_nth(out, index, cursor, err);
      if (err) return std::unexpected(std::move(*err));
    }
    size_t index = 0;
    std::optional<Error> missing;
    std::apply(
        [&](const auto&... f) {
          ((!missing && (f.flags & kRequired) && !seen[index]
                ? void(missing = ctx.error(fmt::format("missing field `{}`", f.name), cursor.end()))
                : void(),
            ++index),
           ...);
        },
        D::fields);
    if (missing) return std::unexpected(std::move(*missing));
    return out;
  }

  // The fields in order; a missing required one fails where the array ends, an element beyond the
  // last field where it begins (after the fields before it were read: the first fault wins).
  template <class S>
  [[nodiscard]] static std::expected<T, Error> read_elements(S& cursor) {
    T out{};
    std::optional<Error> err;
    std::optional<size_t> count;  // set when the array ended before the fields did
    size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                size_t at = index++;
                if (err) return;
                if (!count) {
                  auto more = cursor.next_item();
                  if (!more) {
                    err = std::move(more).error();
                    return;
                  }
                  if (*more) return read_into(out, f, cursor, err);
                  count = at;
                }
                if (f.flags & kRequired)
                  err = cursor.context().error(
                      fmt::format("invalid length {}, expected struct {} with {} elements", *count, D::name, kFields),
                      cursor.end());
              }(),
              ...);
        },
        D::fields);
    if (err) return std::unexpected(std::move(*err));
    if (count) return out;
    auto more = cursor.next_item();
    if (!more) return std::unexpected(std::move(more).error());
    if (*more) return std::unexpected(cursor.long_array(kFields, D::name));
    return out;
  }

  template <class F, class S>
  static void read_into(T& out, const F& f, S& cursor, std::optional<Error>& err) {
    using M = std::decay_t<decltype(out.*(f.member))>;
    auto x = read_next<M>(cursor);
    if (!x)
      err = std::move(x).error();
    else
      out.*(f.member) = std::move(*x);
  }

  template <class S>
  static void read_nth(T& out, size_t n, S& cursor, std::optional<Error>& err) {
    size_t index = 0;
    std::apply([&](const auto&... f) { ((index++ == n ? read_into(out, f, cursor, err) : void()), ...); },
               D::fields);
  }
};

// ---- Sorted copies ------------------------------------------------------------------------------

namespace detail {
void write_scalar(std::string& out, const Value& v);
// Members as (key, text) pairs to `{...}`: in key order, the last of a repeated key kept.
void write_sorted_members(std::string& out, std::vector<std::pair<std::string, std::string>>& members);
}  // namespace detail

// The cursor's next value written compactly with every object's members in key order and the last
// of a repeated key kept (the bytes dump_compact writes for it after sort_members), without a tree:
// an object holds only its members' texts until it is written.
template <class S>
[[nodiscard]] std::expected<void, Error> write_sorted(S& cursor, std::string& out) {
  auto head = cursor.peek();
  if (!head) return std::unexpected(std::move(head).error());
  const Value& v = **head;
  if (v.cut) return std::unexpected(cursor.context().too_deep(v));
  if (v.kind != Value::Kind::Array && v.kind != Value::Kind::Object) {
    detail::write_scalar(out, v);
    cursor.take();
    return {};
  }
  const bool array = v.kind == Value::Kind::Array;
  cursor.enter();
  std::vector<std::pair<std::string, std::string>> members;
  if (array) out += '[';
  for (bool first = true;; first = false) {
    std::string_view key;
    size_t key_offset = 0;
    auto more = array ? cursor.next_item() : cursor.next_member(key, key_offset);
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) break;
    std::string* into = &out;
    if (!array)
      into = &members.emplace_back(std::string(key), std::string()).second;
    else if (!first)
      out += ',';
    if (auto written = write_sorted(cursor, *into); !written) return written;
  }
  if (array)
    out += ']';
  else
    detail::write_sorted_members(out, members);
  return {};
}

}  // namespace base::json
