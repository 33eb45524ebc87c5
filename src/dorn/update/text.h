#pragma once
// The small texts the update runs share in their messages and log lines: image hashes in their short
// form, the halves as "left"/"right", what a half runs after its restart, and which half carries an
// image other than the bundle's.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "dorn/update/bundle.h"
#include "dorn/update/errors.h"

namespace dorn::update {

// The whole hex text up to 20 digits (10 bytes); a longer one as its first 8 digits, "…" and its last 8.
[[nodiscard]] std::string short_hash(std::span<const uint8_t> hash);

// What a half reports running once it is back from its restart.
namespace running_report {
// The image that was written; `confirmed` when the half already keeps it.
struct Written {
  std::vector<uint8_t> hash;
  bool confirmed = false;
  bool operator==(const Written&) const = default;
};
// Another image; an empty hash when the half runs nothing, an empty version when the image names none.
struct Different {
  std::vector<uint8_t> hash;
  std::string version;
  bool operator==(const Different&) const = default;
};
// What the half runs could not be learnt; `text` is the finished sentence saying why.
struct Problem {
  std::string text;
  bool operator==(const Problem&) const = default;
};
}  // namespace running_report

using RunningReport = std::variant<running_report::Written, running_report::Different, running_report::Problem>;

// The sentence for the half's state after its restart ("The left half came back running …").
[[nodiscard]] std::string running_report_text(const RunningReport& report, Half half);

// "left"/"right" for each half, in the order given.
[[nodiscard]] std::vector<std::string> half_texts(std::span<const Half> halves);
// The halves a failure names, as one text: "left", "right" or "left and right". The left half comes
// first whatever the order given.
[[nodiscard]] std::string side_text(std::span<const Half> halves);
// The halves in the order failures name them: left before right.
[[nodiscard]] std::vector<Half> left_first(std::span<const Half> halves);

// What the board reports a half carries.
using CarriedHash = std::pair<Half, std::vector<uint8_t>>;

// "the right half is carrying 0a1b2c3d…" for the first reported half whose hash differs from the hash
// in the bundle's image for that half ("nothing it would name" for an empty report). A half whose
// bundle image carries no hash is never named. None when every half matches.
[[nodiscard]] std::optional<std::string> carrying_text(std::span<const CarriedHash> carried, const Bundle& bundle);

}  // namespace dorn::update
