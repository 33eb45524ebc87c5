#pragma once
// The update engine's file readers (NRVB bundles, MCUboot images), its error chains and the board
// probe, under the names the app uses.
#include "dorn/update/bundle.h"
#include "dorn/update/errors.h"
#include "dorn/update/mcuboot.h"
#include "dorn/update/probe.h"

namespace cvn::transport {

using dorn::update::Bundle;
using dorn::update::BundleError;
using dorn::update::context_error;
using dorn::update::context_error_value;
using dorn::update::describe_bundle_images;
using dorn::update::ErrorChain;
using dorn::update::probe_cable_side;
using dorn::update::read_bundle;
using dorn::update::tagged_error;
using dorn::update::update_error_from;
using dorn::update::UpdateError;
using dorn::update::UpdateErrorKind;

}  // namespace cvn::transport
