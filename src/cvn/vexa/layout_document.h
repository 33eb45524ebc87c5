#pragma once
// The one text of the getLayout document (sent by query_layout, pinned by its tests).

#include <string_view>

namespace cvn::vexa {

// The getLayout document, byte for byte as the service expects it.
inline constexpr std::string_view kGetLayoutDocument = R"gql(
query getLayout($hashId: String!, $revisionId: String!, $geometry: String) {
    layout(hashId: $hashId, geometry: $geometry, revisionId: $revisionId) {
        ...LayoutData
    }
}

fragment LayoutData on Layout {
    privacy
    geometry
    hashId
    parent {
        hashId
    }
    tags {
        id
        hashId
        name
    }
    title
    user {
        annotation
        annotationPublic
        name
        hashId
        pictureUrl
    }
    revision {
        ...RevisionData
    }
    lastRevisionCompiled
    isLatestRevision
}

fragment RevisionData on Revision {
    createdAt
    hashId
    hexUrl
    model
    title
    config
    swatch
    zipUrl
    qmkVersion
    qmkUptodate
    hasDeletedLayers
    md5
    combos {
        keyIndices
        layerIdx
        name
        trigger
    }
    tour {
        ...TourData
    }
    layers {
        builtIn
        hashId
        keys
        position
        title
        color
        prevHashId
    }
}

fragment TourData on Tour {
    hashId
    url
    steps: tourSteps {
        hashId
        intro
        outro
        position
        content
        keyIndex
        layer {
            hashId
            position
        }
    }
}
)gql";

}  // namespace cvn::vexa
