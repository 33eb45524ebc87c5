#pragma once
// The two halves of a split keyboard, as the battery analysis and the wireless updates name them: the
// device layers' own numbering.
#include "dorn/core/half.h"

namespace corvane {

using dorn::core::Half;

}  // namespace corvane
