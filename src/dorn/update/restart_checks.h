#pragma once
// The end of a wireless update that went wrong after its restarts: the sentences saying what is wrong,
// and the error of a run that reverted.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dorn/update/errors.h"
#include "dorn/update/text.h"

namespace dorn::update {

// What a half that the run restarted reported once it was back.
struct VerifyEntry {
  Half half = Half::Left;
  RunningReport report;
};

// Whether a half went back to the image it ran before the update.
struct RevertCheck {
  Half half = Half::Left;
  bool reverted = false;
};

// The sentence of every half that did not come back running the written image (left first), then
// `extra` when there is one; none when there is nothing to say.
[[nodiscard]] std::optional<std::vector<std::string>> collect_problems(std::span<const VerifyEntry> entries,
                                                                       const std::optional<std::string>& extra);

// The error of a run that reverted: `Reverted` when every checked half went back (or none was
// checked), else `NotReverted` with the halves that did not, left first, and the half when only one
// did not. `detail` ends the sentence.
[[nodiscard]] ErrorChain revert_error(std::span<const RevertCheck> results, std::string_view detail);

}  // namespace dorn::update
