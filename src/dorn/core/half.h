#pragma once
// The two halves of a split keyboard: one numbering for the bridge, the update engine and the app.
#include <cstdint>

namespace dorn::core {

enum class Half : uint8_t { Left = 0, Right = 1 };

}  // namespace dorn::core
