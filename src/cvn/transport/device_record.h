#pragma once
// The keyboard's device records read by byte offset, under the names the app uses.
#include "dorn/core/device_record.h"

namespace cvn::transport {

using dorn::core::MessageSink;
using dorn::core::read_device_record;
using dorn::core::RecordReadError;

}  // namespace cvn::transport
