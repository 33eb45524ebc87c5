#pragma once
// The keyboard's health records, their sections of the diagnostic text and the device report's small
// texts, under the names the app uses.
#include "dorn/update/report/device_report.h"
#include "dorn/update/report/format.h"
#include "dorn/update/report/read.h"
#include "dorn/update/report/records.h"

namespace cvn::transport {

using dorn::update::report::battery_cells;
using dorn::update::report::BatteryCells;
using dorn::update::report::board_probe;
using dorn::update::report::BoardProbe;
using dorn::update::report::ChargerReadings;
using dorn::update::report::decode_left_record;
using dorn::update::report::decode_stm32_record;
using dorn::update::report::device_lines;
using dorn::update::report::DeviceReport;
using dorn::update::report::diagnostic_text;
using dorn::update::report::DiagPage;
using dorn::update::report::format_duration_ms;
using dorn::update::report::freeze_summary;
using dorn::update::report::half_summary;
using dorn::update::report::half_summary_basic;
using dorn::update::report::HalfFlags;
using dorn::update::report::HostSlotInfo;
using dorn::update::report::join_counts;
using dorn::update::report::kBatteryDetected;
using dorn::update::report::kChargeComplete;
using dorn::update::report::kConstantCurrent;
using dorn::update::report::kConstantVoltage;
using dorn::update::report::kLeftTasks;
using dorn::update::report::kPausedHot;
using dorn::update::report::kRecharging;
using dorn::update::report::kTrickleCharging;
using dorn::update::report::LeftRead;
using dorn::update::report::LeftRecord;
using dorn::update::report::PointingFeature;
using dorn::update::report::power_gate_text;
using dorn::update::report::read_device_report;
using dorn::update::report::read_diag_page;
using dorn::update::report::read_left_record;
using dorn::update::report::read_stm32_record;
using dorn::update::report::ReadFailed;
using dorn::update::report::RecordAbsent;
using dorn::update::report::ReportKeyboard;
using dorn::update::report::Stm32Read;
using dorn::update::report::Stm32Record;
using dorn::update::report::TaskStall;
using dorn::update::report::write_left_section;
using dorn::update::report::write_stm32_section;

}  // namespace cvn::transport
