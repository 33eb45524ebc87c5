#pragma once
// The wireless keyboard's update over the USB cable, under the names the app uses.
#include "dorn/update/records.h"
#include "dorn/update/wired_entry.h"

namespace cvn::transport {

using dorn::update::CableRun;
using dorn::update::update_over_cable;

}  // namespace cvn::transport
