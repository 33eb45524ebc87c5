#pragma once
// The two halves of a split keyboard, as the battery analysis and the wireless updates name them.
#include <cstdint>

namespace corvane {

enum class Half : uint8_t { Left, Right };

}  // namespace corvane
