#include "cvn/cloud/key_data.h"

#include "cvn/cloud/layout.h"

namespace cvn::cloud {

std::expected<KeyDataTables, base::json::Error> read_key_data(std::string_view text) {
  auto document = base::json::from_text<Document>(text, kServiceParse, kServiceStyle);
  if (!document) return std::unexpected(std::move(document).error());
  KeyDataTables out{std::move(*document), {}, {}, {}};
  const Document& doc = out.document;
  for (size_t i = 0; i < doc.keys.size(); ++i) out.by_code.insert_or_assign(doc.keys[i].code, i);
  for (size_t i = 0; i < doc.categories.size(); ++i) out.by_category.insert_or_assign(doc.categories[i].id, i);
  // Read anew on every call, as the document is; the text is ours, so it always reads.
  auto aliases = base::json::parse(alias_text());
  if (aliases) {
    for (auto& [name, other] : aliases->members) out.aliases.insert_or_assign(name, std::move(other.string));
  }
  return out;
}

}  // namespace cvn::cloud
