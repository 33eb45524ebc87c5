#include "cvn/cloud/layout.h"

namespace cvn::cloud {

std::expected<Layout, base::json::Error> parse_layout(std::string_view text) {
  return base::json::from_text<Layout>(text, kServiceParse, kServiceStyle);
}

}  // namespace cvn::cloud

namespace base::json {

using cvn::cloud::VexaKey;

std::expected<std::vector<VexaKey>, Error> Codec<std::vector<VexaKey>>::read(const Value& v, const Context& ctx) {
  if (v.is_null()) return std::vector<VexaKey>();
  if (v.kind == Value::Kind::String) {
    // A document of its own, read as it is parsed: a fresh depth budget, positions within the text.
    return read_document(v.string, cvn::cloud::kServiceParse, cvn::cloud::kServiceStyle,
                         [](TextCursor& cursor) { return read_sequence<VexaKey>(cursor); });
  }
  // Collected whole before it is read: all of it within the depth budget, unknown members included.
  if (const Value* cut = v.first_cut()) return std::unexpected(ctx.too_deep(*cut));
  if (v.kind != Value::Kind::Array) return std::unexpected(ctx.invalid_type(v, "a sequence"));
  Value collected = v;
  sort_members(collected);
  TreeCursor cursor(collected, ctx.collected(v, ReadStyle{LongArray::FewerElements}));
  return read_sequence<VexaKey>(cursor);
}

Json Codec<std::vector<VexaKey>>::write(const std::vector<VexaKey>& keys) {
  Json j = Json::array();
  for (const VexaKey& key : keys) j.push_back(Codec<VexaKey>::write(key));
  return j;
}

}  // namespace base::json
