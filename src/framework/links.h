#pragma once
// Which command-line arguments are links of the program's own schemes ("corvane://flash/abc").

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace framework {

// The scheme of `url` in lower case ("corvane" of "CORVANE://x"); empty when the text before the
// first ":" is empty or holds anything but letters, digits, "+", "-" and ".".
std::string link_scheme(std::string_view url);

// The link a command line carries: exactly one argument after the program path, in one of
// `schemes` (lower case). Anything else carries none.
std::optional<std::string> link_argument(const std::vector<std::string>& argv, const std::vector<std::string>& schemes);

}  // namespace framework
