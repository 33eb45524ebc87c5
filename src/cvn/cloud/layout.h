#pragma once
// A layout revision as the service gives it: the layout (title, tags, flags), its revision and the
// revision's layers of keys.
//
// Read leniently about presence and strictly about form: a missing field takes its default, an
// unknown member is skipped (however deep it goes), a record may come as an array of its fields in
// order; a wrong type, a key given twice, an array form longer than its record ("trailing
// characters") and anything after the document fail the whole read with the reader's message and
// its line and column.
//
// A layer's "keys" reads three ways: null is the empty list; a JSON text holds the list as a
// document of its own (its own depth budget, positions inside that text); an array is collected
// whole first and then read the way a collected value reads -- objects as maps (members in key
// order, the last of two equal keys kept), an over-long array form "invalid length {}, expected
// fewer elements in array", every error placed after the "keys" value, and whatever the collected
// value holds, unknown members included, within the document's depth budget.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "cvn/cloud/key_step.h"

namespace cvn::cloud {

struct VexaKey {
  std::optional<KeyStep> tap;
  std::optional<KeyStep> hold;
  std::optional<KeyStep> double_tap;
  std::optional<KeyStep> tap_hold;
  std::optional<std::string> custom_label;
  std::optional<std::string> aurel_color;
  std::optional<std::string> icon;
  std::optional<std::string> emoji;
  std::optional<uint32_t> tapping_term;

  bool operator==(const VexaKey&) const = default;
};

struct Layer {
  std::optional<std::string> hash_id;
  std::optional<std::string> built_in;
  uint8_t position = 0;
  std::string title;
  std::optional<std::string> color;
  std::vector<VexaKey> keys;

  bool operator==(const Layer&) const = default;
};

struct Revision {
  std::optional<std::string> hash_id;
  std::optional<std::string> title;
  std::optional<std::string> created_at;
  std::string model;
  std::optional<std::string> qmk_version;
  std::optional<bool> qmk_uptodate;
  bool has_deleted_layers = false;
  std::optional<std::string> md5;
  std::optional<std::string> hex_url;
  std::optional<std::string> zip_url;
  std::vector<Layer> layers;

  bool operator==(const Revision&) const = default;
};

struct Tag {
  std::optional<std::string> id;
  std::optional<std::string> hash_id;
  std::string name;

  bool operator==(const Tag&) const = default;
};

struct Layout {
  std::optional<std::string> hash_id;
  std::string title;
  std::optional<std::string> geometry;
  bool privacy = false;
  std::vector<Tag> tags;
  bool last_revision_compiled = false;
  bool is_latest_revision = false;
  Revision revision;

  bool operator==(const Layout&) const = default;
};

// One layout document to a `Layout`; the error is the reader's message with its position.
[[nodiscard]] std::expected<Layout, base::json::Error> parse_layout(std::string_view text);

// How the service's documents are parsed and read: parts too deep fail only where they are read,
// over-long array forms stop where a streaming reader would.
inline constexpr base::json::ParseOptions kServiceParse{.max_depth = 127, .mark_too_deep = true};
inline constexpr base::json::ReadStyle kServiceStyle{base::json::LongArray::TrailingCharacters};

}  // namespace cvn::cloud

template <>
struct base::json::Describe<cvn::cloud::VexaKey> {
  using K = cvn::cloud::VexaKey;
  static constexpr std::string_view name = "VexaKey";
  static constexpr auto fields = std::tuple{
      field("tap", &K::tap),                  field("hold", &K::hold),             field("doubleTap", &K::double_tap),
      field("tapHold", &K::tap_hold),         field("customLabel", &K::custom_label), field("aurelColor", &K::aurel_color),
      field("icon", &K::icon),                field("emoji", &K::emoji),           field("tappingTerm", &K::tapping_term)};
};

// A layer's "keys": null, an array collected whole, or a text holding the list (see above).
template <>
struct base::json::Codec<std::vector<cvn::cloud::VexaKey>> {
  [[nodiscard]] static std::expected<std::vector<cvn::cloud::VexaKey>, Error> read(const Value& v, const Context& ctx);
  static Json write(const std::vector<cvn::cloud::VexaKey>& keys);
};

template <>
struct base::json::Describe<cvn::cloud::Layer> {
  using L = cvn::cloud::Layer;
  static constexpr std::string_view name = "Layer";
  static constexpr auto fields =
      std::tuple{field("hashId", &L::hash_id),   field("builtIn", &L::built_in), field("position", &L::position),
                 field("title", &L::title),      field("color", &L::color),      field("keys", &L::keys)};
};

template <>
struct base::json::Describe<cvn::cloud::Revision> {
  using R = cvn::cloud::Revision;
  static constexpr std::string_view name = "Revision";
  static constexpr auto fields = std::tuple{
      field("hashId", &R::hash_id),         field("title", &R::title),         field("createdAt", &R::created_at),
      field("model", &R::model),            field("qmkVersion", &R::qmk_version), field("qmkUptodate", &R::qmk_uptodate),
      field("hasDeletedLayers", &R::has_deleted_layers), field("md5", &R::md5), field("hexUrl", &R::hex_url),
      field("zipUrl", &R::zip_url),         field("layers", &R::layers)};
};

template <>
struct base::json::Describe<cvn::cloud::Tag> {
  using T = cvn::cloud::Tag;
  static constexpr std::string_view name = "Tag";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("hashId", &T::hash_id), field("name", &T::name)};
};

template <>
struct base::json::Describe<cvn::cloud::Layout> {
  using L = cvn::cloud::Layout;
  static constexpr std::string_view name = "Layout";
  static constexpr auto fields = std::tuple{
      field("hashId", &L::hash_id),   field("title", &L::title),   field("geometry", &L::geometry),
      field("privacy", &L::privacy),  field("tags", &L::tags),     field("lastRevisionCompiled", &L::last_revision_compiled),
      field("isLatestRevision", &L::is_latest_revision), field("revision", &L::revision)};
};
