#pragma once
// The two halves of a split keyboard, as the battery analysis and the wireless updates name them: the
// device layers' own numbering.
#include "cvn/transport/half.h"

namespace corvane {

using cvn::transport::Half;

}  // namespace corvane
