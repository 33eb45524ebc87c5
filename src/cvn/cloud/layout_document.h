#pragma once
// The one text of the getLayout document (sent by query_layout, pinned by its tests).

#include <string_view>

namespace cvn::cloud {

// The getLayout document, byte for byte as the service expects it. The text lives in
// data/vexa/get_layout.graphql, which the interface sends too; the build writes it into a source.
extern const std::string_view kGetLayoutDocument;

}  // namespace cvn::cloud
