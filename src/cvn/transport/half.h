#pragma once
// The two halves of a split keyboard, under the name the app uses.
#include "dorn/core/half.h"

namespace cvn::transport {

using dorn::core::Half;

}  // namespace cvn::transport
