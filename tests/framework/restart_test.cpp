// The restart after an installed update starts the new program file at the installed path, not
// the replaced one the running process came from.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "sim/child.h"

namespace {

namespace fs = std::filesystem;

TEST(Restart, StartsTheProgramFileThatReplacedTheRunningOne) {
  std::string pattern = (fs::temp_directory_path() / "corvane-restart-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  fs::create_directories(dir / "usr/bin");
  const fs::path installed = dir / "usr/bin/corvane";
  fs::copy_file(RESTART_PROBE, installed);
  const fs::path marker = dir / "marker";

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = sim::spawn_logged({installed.string(), marker.string()}, (dir / "log").string(), ready[1]);
  ::close(ready[1]);
  EXPECT_EQ(sim::read_line(ready[0], std::chrono::seconds(30), "the probe's ready line"), "ready");
  ::close(ready[0]);

  // The package manager's way: the new file written beside the old one and renamed over it.
  std::ofstream(dir / "usr/bin/corvane.new") << "#!/bin/sh\necho \"new program $0\" > \"$1\"\n";
  fs::permissions(dir / "usr/bin/corvane.new", fs::perms::owner_all);
  fs::rename(dir / "usr/bin/corvane.new", installed);
  ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::ifstream log(dir / "log");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << std::string(std::istreambuf_iterator<char>(log), {});
  std::ifstream in(marker);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new program " + installed.string() + "\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
