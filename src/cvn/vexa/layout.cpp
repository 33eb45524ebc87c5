/*
 * Parses a layout with the service's parse limits and style. It also reads and writes a list of
 * VexaKey, which the service may send either as a JSON array or as a string holding a JSON array
 * of its own. The string form is parsed as a separate document; the array form must lie wholly
 * within the outer depth budget before any key is read.
 */
#include "cvn/vexa/layout.h"

namespace cvn::vexa {

std::expected<Layout, base::json::Error> parse_layout(std::string_view text) {
  return base::json::from_text<Layout>(text, kServiceParse, kServiceStyle);
}

}  // namespace cvn::vexa

namespace base::json {

using cvn::vexa::VexaKey;

std::expected<std::vector<VexaKey>, Error> Codec<std::vector<VexaKey>>::read(const Value& v, const Context& ctx) {
  std::vector<VexaKey> keys;
  // A null value reads as an empty list, not as an error.
  if (v.is_null()) return keys;
  if (v.kind == Value::Kind::String) {
    // A document of its own: a fresh depth budget, positions within the text.
    const std::string& text = v.string;
    auto doc = parse(text, cvn::vexa::kServiceParse);
    if (!doc) return std::unexpected(std::move(doc).error());
    Context inner(text, cvn::vexa::kServiceStyle);
    // `cut` marks a parse that stopped at the depth limit. The error is reported against the inner
    // text.
    if (doc->cut) return std::unexpected(inner.too_deep(*doc));
    if (doc->kind != Value::Kind::Array) return std::unexpected(inner.invalid_type(*doc, "a sequence"));
    for (const Value& item : doc->items) {
      auto key = Codec<VexaKey>::read(item, inner);
      if (!key) return std::unexpected(std::move(key).error());
      keys.push_back(std::move(*key));
    }
    return keys;
  }
  // Collected whole before it is read: all of it within the depth budget, unknown members included.
  if (const Value* cut = v.first_cut()) return std::unexpected(ctx.too_deep(*cut));
  if (v.kind != Value::Kind::Array) return std::unexpected(ctx.invalid_type(v, "a sequence"));
  // Sorting works on a copy, so `v` stays as given for the context built from it.
  Value collected = v;
  sort_members(collected);
  // Keys in the array form are read under the collected context, with LongArray::FewerElements.
  Context after = ctx.collected(v, ReadStyle{LongArray::FewerElements});
  keys.reserve(collected.items.size());
  for (const Value& item : collected.items) {
    auto key = Codec<VexaKey>::read(item, after);
    if (!key) return std::unexpected(std::move(key).error());
    keys.push_back(std::move(*key));
  }
  return keys;
}

// Always writes the array form. A list read from the string form therefore comes back as an array.
Json Codec<std::vector<VexaKey>>::write(const std::vector<VexaKey>& keys) {
  Json j = Json::array();
  for (const VexaKey& key : keys) j.push_back(Codec<VexaKey>::write(key));
  return j;
}

}  // namespace base::json
