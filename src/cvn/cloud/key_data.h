#pragma once
// The key-data document: every key code the configurator knows (label, glyph, per-system labels,
// parameters, flags) and the key categories, with lookup tables built beside it.
//
// Read like a layout (layout.h): lenient about presence, strict about form. Written back out whole
// for the interface: every field of every record in declaration order, absent values as null.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/json.h"

namespace cvn::cloud {

struct Labels {
  std::optional<std::string> label;
  std::optional<std::string> glyph;
};

// ("linux" itself is a predefined macro in GNU mode.)
struct OsLabels {
  std::optional<Labels> on_linux;
  std::optional<Labels> on_osx;
  std::optional<Labels> on_win;
  std::optional<Labels> on_others;
};

struct Params {
  std::optional<std::string> layer;
  std::optional<uint8_t> max_layers;
};

struct KeyData {
  std::string code;
  std::string label;
  std::optional<std::string> glyph;
  std::optional<std::string> tag;
  std::optional<std::string> description;
  uint32_t key_category_id = 0;
  std::optional<OsLabels> os;
  std::optional<Params> params;
  bool deleted = false;
  bool modifiable = false;
  bool tap = false;
  bool hold = false;
  bool double_tap = false;
  bool tap_hold = false;
};

struct Category {
  uint32_t id = 0;
  std::string code;
  std::string name;
};

struct Document {
  std::vector<KeyData> keys;
  std::vector<Category> categories;
};

// A document with its tables: a code to its (last) position in `keys`, a category id to its (last)
// position in `categories`, and the built-in aliases between two names of one key.
struct KeyDataTables {
  Document document;
  std::unordered_map<std::string, size_t> by_code;
  std::unordered_map<uint32_t, size_t> by_category;
  std::unordered_map<std::string, std::string> aliases;
};

[[nodiscard]] std::expected<KeyDataTables, base::json::Error> read_key_data(std::string_view text);

// The built-in alias object: one JSON object, every value a name.
std::string_view alias_text();

}  // namespace cvn::cloud

template <>
struct base::json::Describe<cvn::cloud::Labels> {
  using L = cvn::cloud::Labels;
  static constexpr std::string_view name = "Labels";
  static constexpr auto fields = std::tuple{field("label", &L::label), field("glyph", &L::glyph)};
};

template <>
struct base::json::Describe<cvn::cloud::OsLabels> {
  using O = cvn::cloud::OsLabels;
  static constexpr std::string_view name = "OsLabels";
  static constexpr auto fields =
      std::tuple{field("linux", &O::on_linux), field("osx", &O::on_osx), field("win", &O::on_win),
                 field("others", &O::on_others)};
};

template <>
struct base::json::Describe<cvn::cloud::Params> {
  using P = cvn::cloud::Params;
  static constexpr std::string_view name = "Params";
  static constexpr auto fields = std::tuple{field("layer", &P::layer), field("max_layers", &P::max_layers)};
};

template <>
struct base::json::Describe<cvn::cloud::KeyData> {
  using K = cvn::cloud::KeyData;
  static constexpr std::string_view name = "KeyData";
  static constexpr auto fields = std::tuple{
      field("code", &K::code),         field("label", &K::label),           field("glyph", &K::glyph),
      field("tag", &K::tag),           field("description", &K::description), field("key_category_id", &K::key_category_id),
      field("os", &K::os),             field("params", &K::params),         field("deleted", &K::deleted),
      field("modifiable", &K::modifiable), field("tap", &K::tap),           field("hold", &K::hold),
      field("doubleTap", &K::double_tap), field("tapHold", &K::tap_hold)};
};

template <>
struct base::json::Describe<cvn::cloud::Category> {
  using C = cvn::cloud::Category;
  static constexpr std::string_view name = "Category";
  static constexpr auto fields = std::tuple{field("id", &C::id), field("code", &C::code), field("name", &C::name)};
};

template <>
struct base::json::Describe<cvn::cloud::Document> {
  using D = cvn::cloud::Document;
  static constexpr std::string_view name = "Document";
  static constexpr auto fields = std::tuple{field("keys", &D::keys), field("categories", &D::categories)};
};
