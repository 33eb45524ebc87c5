#pragma once
// Diagnostics' reads of the connected keyboard. They never open a link of their own: each hands a job
// to the live session's worker, which owns the keyboard's link, and waits for the job's one answer.
// They wait without a limit of their own (the job bounds itself), so they run on the blocking pool,
// never on a task thread or the main thread.
#include <expected>
#include <optional>
#include <string>

#include "base/clock.h"
#include "cvn/transport/freeze_report.h"
#include "cvn/transport/session.h"

namespace corvane {

// Asks the keyboard to mark its freeze record as reported. Success, or the sentence that says why
// not: "the session ended", "no answer", "the left half did not answer", "no link to the left half",
// "the keyboard was busy", or "status 0x.." for any other status. `session` is the live session's
// request handle; `clock` the session's.
[[nodiscard]] std::expected<void, std::string> mark_freeze_reported(cvn::transport::RequestSender session,
                                                                    base::Clock& clock);

// The freeze report's text, read over the live session with the session's handshake; none when the
// session ended before the report was built. Takes several seconds (the report's own waits).
[[nodiscard]] std::optional<std::string> read_freeze_report(cvn::transport::RequestSender session,
                                                            cvn::transport::FreezeReportInputs inputs,
                                                            base::Clock& clock);

}  // namespace corvane
