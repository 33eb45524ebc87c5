// The X11 backend against Xvfb: with openbox and xterm windows (their names checked with xprop), and
// on a display without a window manager whose root properties the test sets itself through
// python3-xlib (tests/cvn/appwatch/x11_props.py), for what window managers seldom do.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cvn/appwatch/watch_sink.h"
#include "cvn/appwatch/wm_class.h"
#include "sim/child.h"
#include "x_session.h"

namespace {

using namespace std::chrono_literals;
using cvn::appwatch::Window;

constexpr auto kBound = 10s;  // only a failing test waits this long
using appwatch_test::run;
using appwatch_test::XSession;

struct Watch {
  Watch() {
    auto [s, r] = cvn::appwatch::WatchSink::make(std::make_shared<cvn::appwatch::DesktopIndex>());
    sink = std::move(s);
    rx = std::move(r);
  }
  std::optional<std::string> next_focus() {
    auto got = rx.recv_for(kBound);
    EXPECT_TRUE(got.has_value()) << "no focus change";
    return got ? *got : std::optional<std::string>("(none arrived)");
  }
  // Waits until the id published last is `id`, whatever came before it.
  void focus_reaches(const std::optional<std::string>& id) {
    for (;;) {
      while (auto queued = rx.try_recv()) last = *queued;
      if (last == id) return;
      auto got = rx.recv_for(kBound);
      ASSERT_TRUE(got.has_value()) << "focus never became " << id.value_or("none");
      last = *got;
    }
  }
  std::vector<Window> windows() const { return *sink.windows->lock(); }
  cvn::appwatch::WatchSink sink;
  base::Receiver<std::optional<std::string>> rx;
  std::optional<std::string> last;  // as focus_reaches saw it
};

TEST(X11Watch, NoDisplay) {
  Watch w;
  ::setenv("DISPLAY", ":", 1);
  EXPECT_EQ(start_x11_watch(w.sink).error(), "no X11 display (the display name could not be parsed)");
  ::unsetenv("DISPLAY");
}

// xterm windows under openbox, activated by xdotool: the focus by class name, the window list as
// xprop reads the root's client list and each window's WM_CLASS.
TEST(X11Watch, OpenboxAndXterms) {
  XSession x;
  x.window_manager();
  const std::string first = x.xterm("first", "FirstClass");
  const std::string second = x.xterm("second", "SecondClass");

  Watch w;
  ASSERT_TRUE(start_x11_watch(w.sink).has_value());
  XSession::activate(first);
  w.focus_reaches("FirstClass");
  // openbox clears _NET_ACTIVE_WINDOW on the way from one window to the next.
  XSession::activate(second);
  w.focus_reaches("SecondClass");

  std::vector<Window> expected;
  std::string clients = run("xprop -root _NET_CLIENT_LIST");
  std::regex id_pattern("0x[0-9a-f]+");
  std::regex class_pattern(R"re(WM_CLASS\(STRING\) = "([^"]*)", "([^"]*)")re");
  for (std::sregex_iterator it(clients.begin(), clients.end(), id_pattern), end; it != end; ++it) {
    std::string names = run("xprop -id " + it->str() + " WM_CLASS");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(names, m, class_pattern)) << names;
    expected.push_back({m[1], m[2]});
  }
  EXPECT_EQ(w.windows(), expected);  // in the property's order, which is the order of mapping
  std::ranges::sort(expected);
  EXPECT_EQ(expected, (std::vector<Window>{{"first", "FirstClass"}, {"second", "SecondClass"}}));
}

// The python helper on the display: commands in, one answer line each.
class Props {
 public:
  explicit Props(XSession& x) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    x.spawn({"/usr/bin/python3", CORVANE_X11_PROPS}, fds[1]);
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~Props() { ::close(fd_); }
  std::string operator()(const std::string& command) const {
    std::string line = command + "\n";
    EXPECT_EQ(::write(fd_, line.data(), line.size()), ssize_t(line.size()));
    return sim::read_line(fd_, kBound, "no answer to " + command);
  }
  std::string window(std::string_view wm_class) const {
    std::string hex;
    for (unsigned char c : wm_class) hex += fmt::format("{:02x}", c);
    return (*this)("window " + (wm_class.empty() ? std::string("-") : hex));
  }

 private:
  int fd_ = -1;
};

// No window manager: the test plays one, badly.
TEST(X11Watch, OddProperties) {
  XSession x;
  Props props(x);
  using namespace std::string_literals;
  std::string named = props.window("inst\0Cls\0"s);
  std::string solo = props.window("solo");
  std::string bare = props.window("");
  std::string gone = props.window("gone\0Gone\0"s);

  Watch w;
  const std::vector<Window> untouched{{"not reported"}};
  w.sink.set_windows(untouched);
  ASSERT_TRUE(start_x11_watch(w.sink).has_value());  // no active window, no client list
  EXPECT_FALSE(w.rx.try_recv().has_value());

  props("active " + named);
  EXPECT_EQ(w.next_focus(), "Cls");
  props("active 0");
  EXPECT_EQ(w.next_focus(), std::nullopt);
  props("active " + solo);  // no NUL: all instance name
  EXPECT_EQ(w.next_focus(), "solo");
  props("active " + bare);  // no WM_CLASS: two empty names, nothing to name it by
  EXPECT_EQ(w.next_focus(), std::nullopt);
  props("active " + gone);
  EXPECT_EQ(w.next_focus(), "Gone");
  props("destroy " + gone);
  props("active " + gone);  // the active window no longer exists
  EXPECT_EQ(w.next_focus(), std::nullopt);
  EXPECT_EQ(w.windows(), untouched);  // without _NET_CLIENT_LIST nothing replaced it

  // A gone window is left out; the others in property order.
  props("clients " + solo + " " + gone + " " + bare + " " + named);
  props("active " + named);
  EXPECT_EQ(w.next_focus(), "Cls");
  EXPECT_EQ(w.windows(), (std::vector<Window>{{"solo", ""}, {"", ""}, {"inst", "Cls"}}));

  // Only the first 4096 ids count.
  std::string many;
  for (int i = 0; i < 4096; ++i) many += " " + bare;
  props("clients" + many + " " + named);
  props("active " + solo);
  EXPECT_EQ(w.next_focus(), "solo");
  EXPECT_EQ(w.windows(), std::vector<Window>(4096, Window{"", ""}));

  props("clients");
  props("active 0");
  EXPECT_EQ(w.next_focus(), std::nullopt);
  EXPECT_EQ(w.windows(), std::vector<Window>{});
}

TEST(WmClass, Split) {
  using namespace std::string_view_literals;
  struct Row {
    std::string_view value, instance, class_name;
  };
  const Row rows[] = {
      {"xterm\0XTerm\0"sv, "xterm", "XTerm"},
      {"xterm\0XTerm"sv, "xterm", "XTerm"},
      {"solo", "solo", ""},
      {"", "", ""},
      {"\0"sv, "", ""},
      {"a\0b\0c\0"sv, "a", "b"},
      {"\0\0"sv, "", ""},
      {"\0Class\0"sv, "", "Class"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.value));
    auto names = cvn::appwatch::split_wm_class(row.value);
    EXPECT_EQ(names.instance, row.instance);
    EXPECT_EQ(names.class_name, row.class_name);
  }
}

}  // namespace
