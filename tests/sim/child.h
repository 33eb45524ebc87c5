#pragma once
// The processes a test starts for its stand-ins (a bus, a D-Bus service), each ended by its id.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// Starts `argv` (argv[0] a full path) with standard input from /dev/null and both outputs appended
// to `log`; `keep_fd`, when given, becomes its fd 3. Throws when it cannot start.
pid_t spawn_logged(const std::vector<std::string>& argv, const std::string& log, int keep_fd = -1);
// Ends a process spawn_logged started (SIGTERM) and waits for it; -1 afterwards, and a no-op then.
void stop_child(pid_t& pid);
// Waits (real time, at most `wait`) for a process spawn_logged started to end by itself: its status
// as waitpid gives it, `pid` then -1; none while it still runs (stop_child ends it).
std::optional<int> wait_child(pid_t& pid, std::chrono::milliseconds wait);
// The line a child writes to `fd` (its newline dropped) within `wait`; throws `what` otherwise.
std::string read_line(int fd, std::chrono::milliseconds wait, const std::string& what);

// Starts python3-dbusmock on the session bus the environment names, loading the template file
// `template_path`, whose load() writes a line to its fd 3 (the "ready_fd" parameter) once the
// service is up; waits for that line. Output goes to `log`; throws `what` and the log's path when
// it does not start.
pid_t spawn_dbusmock_template(const std::string& template_path, const std::string& log, const std::string& what);

}  // namespace sim
