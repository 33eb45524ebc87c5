#pragma once
// The update engine's progress events and run records under the names the app uses.
#include "dorn/update/progress.h"
#include "dorn/update/records.h"

namespace cvn::transport {

namespace update_event = dorn::update::update_event;
using dorn::update::ProgressCell;
using dorn::update::ProgressFn;
using dorn::update::ProgressReporter;
using dorn::update::RevertResult;
using dorn::update::StepKind;
using dorn::update::TransferCounts;
using dorn::update::UpdateEvent;
using dorn::update::UpdateOptions;
using dorn::update::UpdateOutcome;
using dorn::update::WaitKind;
using dorn::update::event_tag;
using dorn::update::report_progress;
using dorn::update::kChipLeft;
using dorn::update::kChipRight;
using dorn::update::kChipStm32;
using dorn::update::kTransferComplete;
using dorn::update::kTransferErasing;
using dorn::update::kTransferResetting;
using dorn::update::kTransferWriting;

}  // namespace cvn::transport
