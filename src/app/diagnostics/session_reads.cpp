#include "app/diagnostics/session_reads.h"

#include <fmt/format.h>

#include <optional>

#include "cvn/transport/freeze_mark.h"

namespace corvane {
namespace {

constexpr std::string_view kSessionEnded = "the session ended";

std::expected<void, std::string> mark_result(std::optional<uint8_t> status) {
  if (!status) return std::unexpected("no answer");
  switch (*status) {
    case 0: return {};
    case 0x80: return std::unexpected("the left half did not answer");
    case 0x81: return std::unexpected("no link to the left half");
    case 0x82: return std::unexpected("the keyboard was busy");
    default: return std::unexpected(fmt::format("status {:#04x}", *status));
  }
}

}  // namespace

std::expected<void, std::string> mark_freeze_reported(cvn::transport::RequestSender session, base::Clock& clock) {
  auto [tx, rx] = base::channel<std::optional<uint8_t>>();
  if (!session.send(cvn::transport::request::Run{cvn::transport::freeze_mark_job(std::move(tx), clock)}))
    return std::unexpected(std::string(kSessionEnded));
  // Our copy of the handle must not keep a session alive that its owner closes meanwhile.
  session.reset();
  // No limit here: the job answers within its own 1 s on the session's clock, or goes unrun.
  auto answer = rx.recv();
  if (!answer) return std::unexpected(std::string(kSessionEnded));  // the job went unrun
  return mark_result(*answer);
}

std::optional<std::string> read_freeze_report(cvn::transport::RequestSender session,
                                              cvn::transport::FreezeReportInputs inputs, base::Clock& clock) {
  auto [tx, rx] = base::channel<std::string>();
  if (!session.send(cvn::transport::request::Run{cvn::transport::write_freeze_report(std::move(tx), std::move(inputs), clock)}))
    return std::nullopt;
  session.reset();
  // No limit here either: every read of the report is bounded on the session's clock.
  auto text = rx.recv();
  if (!text) return std::nullopt;  // the job went unrun
  return std::move(*text);
}

}  // namespace corvane
