#pragma once
// The wireless keyboard's updates over Bluetooth, under the names the app uses.
#include "dorn/update/ble_link.h"
#include "dorn/update/ble_run.h"
#include "dorn/update/ble_stm32.h"

namespace cvn::transport {

using dorn::update::BleRunContext;
using dorn::update::close_update_session;
using dorn::update::kStm32ImageLimit;
using dorn::update::rejected_by_right;
using dorn::update::SessionHandle;
using dorn::update::update_over_bluetooth;
using dorn::update::update_stm32_over_bluetooth;

}  // namespace cvn::transport
