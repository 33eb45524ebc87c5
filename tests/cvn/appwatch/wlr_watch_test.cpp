// The wlr foreign-toplevel watch against real compositors: a headless sway with foot windows (checked
// against sway's own tree), a headless weston (no such protocol), and no compositor at all. The
// compositors run as "nobody" when the test runs as root, in a runtime folder of their own; each
// tells it is ready through a FIFO written by the program it starts once its socket listens.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "cvn/appwatch/watch_sink.h"
#include "cvn/appwatch/wlr_watch.h"
#include "sim/child.h"

namespace cvn::appwatch {
namespace {

using namespace std::chrono_literals;
using Changes = base::Receiver<std::optional<std::string>>;

constexpr auto kWait = 10s;  // the bound on every wait for a compositor or a report

bool have(const char* path) { return ::access(path, X_OK) == 0; }

// The WAYLAND_DISPLAY and XDG_RUNTIME_DIR of this process, restored at the end of a test.
class SessionEnv {
 public:
  SessionEnv() : display_(get("WAYLAND_DISPLAY")), runtime_(get("XDG_RUNTIME_DIR")), socket_(get("WAYLAND_SOCKET")) {}
  ~SessionEnv() {
    put("WAYLAND_DISPLAY", display_);
    put("XDG_RUNTIME_DIR", runtime_);
    put("WAYLAND_SOCKET", socket_);
  }
  static void set(const std::filesystem::path& runtime, const std::optional<std::string>& display) {
    ::unsetenv("WAYLAND_SOCKET");
    put("XDG_RUNTIME_DIR", runtime.string());
    put("WAYLAND_DISPLAY", display);
  }

 private:
  static std::optional<std::string> get(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void put(const char* name, const std::optional<std::string>& v) {
    if (v)
      ::setenv(name, v->c_str(), 1);
    else
      ::unsetenv(name);
  }
  std::optional<std::string> display_, runtime_, socket_;
};

// A private runtime folder owned by the user the compositor runs as, with the command prefix that
// runs a program as that user in a clean environment.
class RuntimeDir {
 public:
  RuntimeDir() {
    char tmpl[] = "/tmp/cvn-wlr-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    if (::geteuid() == 0) {
      // Compositors refuse or misbehave as root; a test run as root hands everything to nobody.
      const passwd* pw = ::getpwnam("nobody");
      uid_ = pw ? pw->pw_uid : 65534;
      gid_ = pw ? pw->pw_gid : 65534;
      own(path_);
      as_user_ = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                  "--clear-groups"};
    }
    ::chmod(path_.c_str(), 0700);
  }
  ~RuntimeDir() { std::filesystem::remove_all(path_); }
  RuntimeDir(const RuntimeDir&) = delete;
  RuntimeDir& operator=(const RuntimeDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  void own(const std::filesystem::path& p) const {
    if (::geteuid() == 0) (void)!::chown(p.c_str(), uid_, gid_);
  }
  void write(const std::string& name, const std::string& text, mode_t mode = 0644) const {
    std::ofstream(path_ / name) << text;
    ::chmod((path_ / name).c_str(), mode);
    own(path_ / name);
  }
  // `argv` as the compositor's user with only these variables (and `extra`) set.
  std::vector<std::string> command(std::vector<std::string> argv, const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> out = as_user_;
    for (auto s : {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "LANG=C.UTF-8"}) out.emplace_back(s);
    out.push_back("HOME=" + path_.string());
    out.push_back("XDG_RUNTIME_DIR=" + path_.string());
    out.insert(out.end(), extra.begin(), extra.end());
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  std::string log() const { return (path_ / "log").string(); }

 private:
  std::filesystem::path path_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::vector<std::string> as_user_;
};

// A compositor started in `dir`, ready once the script "ready.sh" it runs has written its line (its
// WAYLAND_DISPLAY, then what else the compositor told it) into the FIFO "ready".
class Compositor {
 public:
  Compositor(const RuntimeDir& dir, const std::vector<std::string>& argv, const std::vector<std::string>& env)
      : dir_(dir) {
    const auto fifo = dir.path() / "ready";
    ::mkfifo(fifo.c_str(), 0600);
    dir.own(fifo);
    // Read and write: no writer yet is no end of file.
    ready_fd_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    dir.write("ready.sh", "#!/bin/sh\necho \"$WAYLAND_DISPLAY $SWAYSOCK\" > " + fifo.string() + "\n", 0755);
    pid_ = sim::spawn_logged(dir.command(argv, env), dir.log());
    auto line = sim::read_line(ready_fd_, std::chrono::duration_cast<std::chrono::milliseconds>(kWait),
                               "the compositor did not start; see " + dir.log());
    display_ = line.substr(0, line.find(' '));
    extra_ = line.substr(line.find(' ') + 1);
  }
  ~Compositor() {
    sim::stop_child(pid_);
    if (ready_fd_ >= 0) ::close(ready_fd_);
  }
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;

  const std::string& display() const { return display_; }
  const std::string& extra() const { return extra_; }
  const RuntimeDir& dir() const { return dir_; }

 private:
  const RuntimeDir& dir_;
  int ready_fd_ = -1;
  pid_t pid_ = -1;
  std::string display_, extra_;
};

class Sway {
 public:
  explicit Sway(const RuntimeDir& dir) : dir_(dir), compositor_(configure(dir), sway_argv(dir), kHeadless) {}

  // A foot window with this app_id; ended by its id.
  pid_t open_window(const std::string& app_id) {
    return sim::spawn_logged(dir_.command({"/usr/bin/foot", "--app-id=" + app_id, "/usr/bin/sleep", "60"},
                                          {"WAYLAND_DISPLAY=" + compositor_.display()}),
                             dir_.log());
  }
  std::string msg(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/bin/swaymsg"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string cmd;
    for (const auto& a : dir_.command(argv, {"SWAYSOCK=" + compositor_.extra()})) cmd += "'" + a + "' ";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }
  // The app_ids of sway's windows (sorted) and of the focused one, from its own tree.
  struct Tree {
    std::vector<std::string> app_ids;
    std::optional<std::string> focused;
  };
  Tree tree() const {
    Tree t;
    walk(nlohmann::json::parse(msg({"-t", "get_tree"})), t);
    std::ranges::sort(t.app_ids);
    return t;
  }
  const std::string& display() const { return compositor_.display(); }

 private:
  static inline const std::vector<std::string> kHeadless = {"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1",
                                                            "WLR_RENDERER=pixman"};
  static const RuntimeDir& configure(const RuntimeDir& dir) {
    dir.write("sway.conf", "exec " + (dir.path() / "ready.sh").string() + "\n");
    return dir;
  }
  static std::vector<std::string> sway_argv(const RuntimeDir& dir) {
    return {"/usr/bin/sway", "-c", (dir.path() / "sway.conf").string()};
  }
  static void walk(const nlohmann::json& node, Tree& t) {
    if (node.contains("app_id") && node["app_id"].is_string()) {
      t.app_ids.push_back(node["app_id"]);
      if (node.value("focused", false)) t.focused = node["app_id"];
    }
    for (const char* key : {"nodes", "floating_nodes"})
      if (node.contains(key))
        for (const auto& child : node[key]) walk(child, t);
  }
  const RuntimeDir& dir_;
  Compositor compositor_;
};

std::shared_ptr<const DesktopIndex> no_apps() { return std::make_shared<DesktopIndex>(); }

// Receives reports until `want` arrives (a batch may report a step between: the old window's focus
// going before the new one's comes); fails when it does not within the bound.
void expect_focus(Changes& changes, const std::optional<std::string>& want) {
  const auto deadline = base::real_clock().now() + kWait;
  std::vector<std::optional<std::string>> seen;
  for (;;) {
    auto got = changes.recv_until(deadline);
    ASSERT_TRUE(got) << "no report of " << want.value_or("<none>") << "; seen " << seen.size();
    if (*got == want) return;
    seen.push_back(*got);
  }
}

std::vector<std::string> window_names(const WatchSink& sink) {
  std::vector<std::string> out;
  for (const auto& w : *sink.windows->lock()) out.push_back(w.empty() ? "" : w.front());
  std::ranges::sort(out);
  return out;
}

TEST(WlrWatch, FollowsSwayWindowsAndFocus) {
  if (!have("/usr/bin/sway") || !have("/usr/bin/foot")) GTEST_SKIP() << "sway or foot missing";
  SessionEnv env;
  RuntimeDir dir;
  Sway sway(dir);
  SessionEnv::set(dir.path(), sway.display());

  auto [sink, changes] = WatchSink::make(no_apps());
  auto worker = open_wlr_watch(sink);
  ASSERT_TRUE(worker) << worker.error();
  // No window yet: the start reports nothing.
  EXPECT_EQ(changes.try_recv().error(), base::RecvError::Empty);
  EXPECT_TRUE(window_names(sink).empty());

  pid_t a = sway.open_window("a");
  expect_focus(changes, "a");
  pid_t b = sway.open_window("b");
  expect_focus(changes, "b");
  EXPECT_EQ(window_names(sink), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(sway.tree().focused, "b");

  sway.msg({"[app_id=a] focus"});
  expect_focus(changes, "a");
  auto tree = sway.tree();
  EXPECT_EQ(tree.focused, "a");
  EXPECT_EQ(window_names(sink), tree.app_ids);

  // The focused window goes: sway focuses the other one, which the watch reports, and lists it alone.
  sim::stop_child(a);
  expect_focus(changes, "b");
  tree = sway.tree();
  EXPECT_EQ(tree.focused, "b");
  EXPECT_EQ(window_names(sink), tree.app_ids);

  // A second watch started the way the application does: it keeps running after its start returned,
  // reports the focus it found, then follows it.
  auto [sink2, changes2] = WatchSink::make(no_apps());
  ASSERT_TRUE(start_wlr_watch(sink2));
  auto first = changes2.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "b");

  // The first watch's channel closes: its thread ends after the next batch.
  auto end = worker->end();
  { auto gone = std::move(changes); }
  pid_t c = sway.open_window("c");
  expect_focus(changes2, "c");
  EXPECT_TRUE(end.wait(kWait));

  sim::stop_child(c);
  sim::stop_child(b);
}

TEST(WlrWatch, StopRequestWakesTheWaitingThread) {
  if (!have("/usr/bin/sway")) GTEST_SKIP() << "sway missing";
  SessionEnv env;
  RuntimeDir dir;
  Sway sway(dir);
  SessionEnv::set(dir.path(), sway.display());

  auto [sink, changes] = WatchSink::make(no_apps());
  auto worker = open_wlr_watch(sink);
  ASSERT_TRUE(worker) << worker.error();
  // The compositor is quiet: only the stop request can end the wait.
  worker->request_stop();
  EXPECT_TRUE(worker->join_for(base::real_clock(), kWait));
  // The thread let go of the sink with the connection.
  EXPECT_EQ(sink.windows.use_count(), 1);
}

TEST(WlrWatch, RefusesACompositorWithoutTheProtocol) {
  if (!have("/usr/bin/weston")) GTEST_SKIP() << "weston missing";
  SessionEnv env;
  RuntimeDir dir;
  dir.write("weston.ini", "[core]\nxwayland=false\n[autolaunch]\npath=" + (dir.path() / "ready.sh").string() + "\n");
  Compositor weston(dir,
                    {"/usr/bin/weston", "--backend=headless-backend.so", "--socket=wayland-w",
                     "--config=" + (dir.path() / "weston.ini").string()},
                    {});
  SessionEnv::set(dir.path(), weston.display());

  auto [sink, changes] = WatchSink::make(no_apps());
  auto started = start_wlr_watch(sink);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "not advertised by this compositor");
}

TEST(WlrWatch, RefusesWithoutACompositor) {
  SessionEnv env;
  RuntimeDir dir;
  SessionEnv::set(dir.path(), std::nullopt);

  auto [sink, changes] = WatchSink::make(no_apps());
  auto started = start_wlr_watch(sink);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "no Wayland connection (No such file or directory (os error 2))");
}

}  // namespace
}  // namespace cvn::appwatch
