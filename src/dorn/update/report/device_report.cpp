#include "dorn/update/report/device_report.h"

namespace dorn::update::report {

BoardProbe board_probe(const ProbeReport&) { return {}; }

std::vector<std::string> device_lines(const ReportKeyboard& keyboard, const std::optional<BoardProbe>&) {
  return {keyboard.name};
}

std::string diagnostic_text(std::string_view, const ReportKeyboard&, const std::array<Stm32Read, 2>&,
                            const std::array<LeftRead, 2>&) {
  return {};
}

DeviceReport read_device_report(core::HidLink&, std::string title, std::string written, ReportKeyboard keyboard,
                                const core::MessageSink&, base::Clock&) {
  DeviceReport report{.title = std::move(title),
                      .written = std::move(written),
                      .device_lines = device_lines(keyboard, std::nullopt),
                      .diagnostics = std::unexpected(std::string{}),
                      .freeze_summary = std::nullopt,
                      .freeze_record = std::unexpected(core::RecordReadError{}),
                      .event_record = std::unexpected(core::RecordReadError{})};
  return report;
}

}  // namespace dorn::update::report
