#pragma once
// The device layer's firmware readers and bootloader flashes, under the names the app uses.
#include "dorn/core/firmware/descriptor.h"
#include "dorn/core/firmware/image.h"
#include "dorn/core/flash/dfu.h"
#include "dorn/core/flash/halfkay.h"
#include "dorn/core/flash/open.h"
#include "dorn/core/flash/progress.h"
#include "dorn/core/listing.h"
#include "dorn/core/transport_error.h"
#include "dorn/core/usb.h"
#include "dorn/core/usb_handle.h"

namespace cvn::transport {

using dorn::core::DfuImage;
using dorn::core::FirmwareDescriptor;
using dorn::core::FirmwareFormat;
using dorn::core::FirmwareImage;
using dorn::core::FirmwareSource;
using dorn::core::FirmwareTarget;
using dorn::core::firmware_info;

using dorn::core::FlashPhase;
using dorn::core::FlashProgress;
using dorn::core::FlashProgressFn;
using dorn::core::flash_base;
using dorn::core::flash_dfu;
using dorn::core::flash_halfkay;
using dorn::core::open_bootloader;
using dorn::core::permission_denied;
using dorn::core::kHalfkayPid;
using dorn::core::kHalfkayVid;

using dorn::core::list_usb_devices;
using dorn::core::product_name;
using dorn::core::TransportError;
using dorn::core::UsbDevice;
using dorn::core::UsbError;
using dorn::core::UsbHandle;
using dorn::core::UsbTransferError;
using dorn::core::usb_location;

}  // namespace cvn::transport
