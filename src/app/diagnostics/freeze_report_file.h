#pragma once
// The freeze report's file: its name from the interface's stamp, its place in the user's Downloads
// folder, its writing, and the e-mail that asks support for it.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/app.h"

namespace corvane {

// A stamp names a file: 1 to 64 of A-Z, a-z, 0-9, "_" and "-", nothing else.
bool valid_report_stamp(std::string_view stamp);
// "corvane-report-{stamp}.txt".
std::string freeze_report_file_name(std::string_view stamp);
// The report's path in the Downloads folder. "Invalid report name." for a stamp that is no file
// name (nothing is looked at), "No Downloads folder." when there is none.
[[nodiscard]] std::expected<std::filesystem::path, std::string> freeze_report_path(const framework::App& app,
                                                                                   std::string_view stamp);
// Writes (or replaces) the report whole, making its folder when there is none. On failure
// "Couldn't save {file name}: {error}.".
[[nodiscard]] std::expected<void, std::string> write_freeze_report_file(const std::filesystem::path& path,
                                                                        std::string_view text);
// "mailto:{support}?subject={}&body={}" asking to attach `file_name`; subject and body percent-
// encoded byte by byte, only ASCII letters, digits and "-._~" kept as they are.
std::string freeze_report_mailto(std::string_view file_name);

// save_freeze_report and send_freeze_report: reads the connected keyboard's freeze report over its
// live session, writes it into the Downloads folder as corvane-report-{stamp}.txt (replacing a file
// of that name), logs it, prepares the e-mail to support when `send`, shows the file in the file
// manager and asks the keyboard to mark its freeze record as reported, which clears its notice.
// The file name, or the sentence of what kept the report from being written; the e-mail, the file
// manager and the mark only warn. Blocks for the report's reads: run it on the blocking pool.
[[nodiscard]] std::expected<std::string, std::string> save_freeze_report(const framework::App& app,
                                                                         std::string written, std::string stamp,
                                                                         bool send);

}  // namespace corvane
