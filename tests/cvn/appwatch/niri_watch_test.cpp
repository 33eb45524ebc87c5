// The niri backend against a small stand-in of niri's IPC socket: the start's refusals, the first
// burst, and the thread's reports as events arrive. The event rules themselves: a table.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/worker.h"
#include "cvn/appwatch/niri_events.h"
#include "cvn/appwatch/watch_sink.h"

namespace {

using namespace std::chrono_literals;
using cvn::appwatch::NiriWindow;
using cvn::appwatch::NiriWindows;
using cvn::appwatch::Window;

// Serves both as the receive timeout in next_focus and, as 10,000 milliseconds, as the poll
// timeout in client_closed.
constexpr auto kBound = 10s;  // only a failing test waits this long

// niri's socket: takes one connection, checks for the event-stream request, answers with `opening`;
// the test then writes further lines itself.
class FakeNiri {
 public:
  // With `hang_up`, the connection is closed right after `opening`.
  explicit FakeNiri(std::string opening, bool hang_up = false) {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-niri-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    path_ = dir_ + "/niri.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The socket listens before NIRI_SOCKET is set and before any start runs, so the client's
    // connect finds it; a backlog of one fits the single connection accepted.
    EXPECT_EQ(::listen(listener_, 1), 0);
    // Reads up to 14 bytes, the length of the quoted EventStream request with its newline, looping
    // because a stream socket may deliver them in pieces. It stops early on end of stream, so a
    // shorter request is kept as is. With hang_up, the shutdown makes the client read end of
    // stream after the opening.
    server_ = std::move(*base::Worker::spawn("fake-niri", [this, opening = std::move(opening), hang_up](base::StopToken) {
      conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      char buf[14];
      size_t got = 0;
      while (got < sizeof buf) {
        ssize_t n = ::read(conn_, buf + got, sizeof buf - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      request_.assign(buf, got);
      send(opening);
      if (hang_up) ::shutdown(conn_, SHUT_RDWR);
    }));
    ::setenv("NIRI_SOCKET", path_.c_str(), 1);
  }
  // Joins the server thread before closing its connection, then unsets NIRI_SOCKET so a later test
  // does not find this removed socket.
  ~FakeNiri() {
    server_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(listener_);
    std::filesystem::remove_all(dir_);
    ::unsetenv("NIRI_SOCKET");
  }
  // What the client asked for; after the start has returned.
  std::string request() {
    // Joining first means request_ is read only after the server thread has finished writing it.
    server_.join();
    return request_;
  }
  void send(std::string_view lines) const { ASSERT_EQ(::write(conn_, lines.data(), lines.size()), ssize_t(lines.size())); }
  // True when the client has closed its end (reads end of stream) within the bound.
  bool client_closed() const {
    pollfd p{conn_, POLLIN, 0};
    // Readable data and a timeout both count as not closed; only a read of zero bytes, end of
    // stream, means the client closed its end.
    if (::poll(&p, 1, int(std::chrono::milliseconds(kBound).count())) != 1) return false;
    char c;
    return ::read(conn_, &c, 1) == 0;
  }

 private:
  std::string dir_, path_, request_;
  int listener_ = -1;
  int conn_ = -1;
  base::Worker server_;
};

struct Watch {
  Watch() {
    // The sink gets an empty DesktopIndex; rx receives one value per focus report, nullopt meaning
    // no focused app.
    auto [s, r] = cvn::appwatch::WatchSink::make(std::make_shared<cvn::appwatch::DesktopIndex>());
    sink = std::move(s);
    rx = std::move(r);
  }
  std::optional<std::string> next_focus() {
    auto got = rx.recv_for(kBound);
    EXPECT_TRUE(got.has_value()) << "no focus change";
    // On a timeout the test is failed and a marker string is returned, so the caller's comparison
    // fails too instead of matching nullopt.
    return got ? *got : std::optional<std::string>("(none arrived)");
  }
  std::vector<Window> windows() const { return *sink.windows->lock(); }
  cvn::appwatch::WatchSink sink;
  base::Receiver<std::optional<std::string>> rx;
};

TEST(NiriWatch, StartRefusals) {
  Watch w;
  ::unsetenv("NIRI_SOCKET");
  // An unset and an empty NIRI_SOCKET are refused alike.
  EXPECT_EQ(start_niri_watch(w.sink).error(), "NIRI_SOCKET is not set, so this is not a niri session");
  ::setenv("NIRI_SOCKET", "", 1);
  EXPECT_EQ(start_niri_watch(w.sink).error(), "NIRI_SOCKET is not set, so this is not a niri session");
  ::setenv("NIRI_SOCKET", "/nonexistent/niri.sock", 1);
  EXPECT_EQ(start_niri_watch(w.sink).error(),
            "could not connect to /nonexistent/niri.sock (No such file or directory (os error 2))");
  {
    FakeNiri niri("{\"Err\":\"no such request\"} \r\n");
    // A reply other than Ok is refused with the reply quoted, its trailing space and CRLF trimmed.
    EXPECT_EQ(start_niri_watch(w.sink).error(), "niri refused the event stream ({\"Err\":\"no such request\"})");
    EXPECT_EQ(niri.request(), "\"EventStream\"\n");
  }
  {
    FakeNiri niri("", true);  // the stream ends before any reply
    EXPECT_EQ(start_niri_watch(w.sink).error(), "niri refused the event stream ()");
  }
}

// A session without windows sends nothing after the reply: the start waits out the half second,
// reports nothing, and the thread takes the events that come later.
TEST(NiriWatch, QuietStartThenThreadReports) {
  Watch w;
  FakeNiri niri("{\"Ok\":\"Handled\"}\n");
  ASSERT_TRUE(start_niri_watch(w.sink).has_value());
  EXPECT_TRUE(w.windows().empty());
  // The quiet start queues no focus report at all, not even an empty one.
  EXPECT_FALSE(w.rx.try_recv().has_value());
  niri.send(R"({"WindowOpenedOrChanged":{"window":{"id":3,"app_id":"foot","is_focused":true}}})"
            "\n");
  // An opened window marked is_focused is both added and made the focus.
  EXPECT_EQ(w.next_focus(), "foot");
  EXPECT_EQ(w.windows(), (std::vector<Window>{{"foot"}}));
}

TEST(NiriWatch, BurstThenEvents) {
  Watch w;
  // Everything in the opening is read as the first burst; the window with a null app_id is listed
  // with an empty one, in the array's order.
  FakeNiri niri(
      "\"Ok\"\n"
      "{\"WorkspacesChanged\":{\"workspaces\":[]}}\n"
      R"({"WindowsChanged":{"windows":[{"id":1,"app_id":"foot","is_focused":false},)"
      R"({"id":2,"app_id":null,"is_focused":false},{"id":5,"app_id":"firefox","is_focused":true}]}})"
      "\r\n");
  ASSERT_TRUE(start_niri_watch(w.sink).has_value());
  EXPECT_EQ(niri.request(), "\"EventStream\"\n");
  EXPECT_EQ(w.next_focus(), "firefox");
  EXPECT_EQ(w.windows(), (std::vector<Window>{{"foot"}, {""}, {"firefox"}}));

  // A focus on an id nobody has is no focus, until a window with that id turns up.
  niri.send("{\"WindowFocusChanged\":{\"id\":9}}\r\n");
  EXPECT_EQ(w.next_focus(), std::nullopt);
  // Window 9 opens with is_focused false, yet gimp is reported: the focus still pointed at id 9.
  niri.send(R"({"WindowOpenedOrChanged":{"window":{"id":9,"is_focused":false,"app_id":"gimp"}}})"
            "\n");
  EXPECT_EQ(w.next_focus(), "gimp");
  EXPECT_EQ(w.windows(), (std::vector<Window>{{"foot"}, {""}, {"firefox"}, {"gimp"}}));

  // A new app_id for a known window keeps its place.
  niri.send("not json\n{\"WindowFocusChanged\":{\"id\":1}}\n");
  // The line that is not JSON is skipped, and the focus change after it still reports foot.
  EXPECT_EQ(w.next_focus(), "foot");
  niri.send(R"({"WindowOpenedOrChanged":{"window":{"id":1,"app_id":"kitty","is_focused":true}}})"
            "\n");
  EXPECT_EQ(w.next_focus(), "kitty");
  EXPECT_EQ(w.windows(), (std::vector<Window>{{"kitty"}, {""}, {"firefox"}, {"gimp"}}));

  niri.send("{\"WindowClosed\":{\"id\":1}}\n");
  // Closing the focused window reports no focus and removes only that window; the rest keep their
  // order.
  EXPECT_EQ(w.next_focus(), std::nullopt);
  EXPECT_EQ(w.windows(), (std::vector<Window>{{""}, {"firefox"}, {"gimp"}}));
}

// Once the receiving side is gone the thread ends after the next line and closes its socket.
TEST(NiriWatch, ThreadEndsWithTheChannel) {
  Watch w;
  FakeNiri niri("\"Ok\"\n{\"WindowsChanged\":{\"windows\":[]}}\n");
  ASSERT_TRUE(start_niri_watch(w.sink).has_value());
  // Dropping the receiver leaves the thread nothing to report to; it notices only when the next
  // line makes it report, hence the line sent after.
  w.rx = {};
  niri.send("{\"WindowFocusChanged\":{\"id\":null}}\n");
  EXPECT_TRUE(niri.client_closed());
}

TEST(NiriEvents, Rules) {
  // Every row starts from this state, windows 1 and 2 with focus on 1, so a row's expected state
  // shows exactly what its line changed.
  const NiriWindows two{.focused = 1, .windows = {{1, "a"}, {2, "b"}}};
  struct Row {
    const char* name;
    const char* line;
    bool changed;
    NiriWindows after;
  };
  // A line that is not one JSON object with an object value, or has text after it, changes
  // nothing. With several keys, the first in byte order applies: WindowClosed sorts before
  // WindowFocusChanged, so window 1 closes and, being focused, clears the focus. In a window list,
  // elements without an integer id are dropped and a non-string app_id reads as empty, yet a
  // dropped element marked focused still takes the focus, leaving none. Closing an unknown id
  // counts as a change; a null id does not.
  const Row rows[] = {
      {"other event", R"({"WorkspaceActivated":{"id":1,"focused":true}})", false, two},
      {"not an object", R"(["WindowClosed",{"id":1}])", false, two},
      {"empty object", "{}", false, two},
      {"value not an object", R"({"WindowFocusChanged":null})", false, two},
      {"trailing garbage", R"({"WindowClosed":{"id":1}} x)", false, two},
      {"first name in byte order", R"({"WindowFocusChanged":{"id":2},"WindowClosed":{"id":1}})", true,
       {std::nullopt, {{2, "b"}}}},
      {"repeated key keeps the last", R"({"WindowClosed":{"id":1},"WindowClosed":{"id":2}})", true,
       {1, {{1, "a"}}}},
      {"windows not an array", R"({"WindowsChanged":{"windows":{}}})", false, two},
      {"windows replaced, last focused wins",
       R"({"WindowsChanged":{"windows":[{"id":4,"is_focused":true},"x",{"id":-1},{"id":5,"app_id":7,"is_focused":true}]}})",
       true, {5, {{4, ""}, {5, ""}}}},
      {"focused element without an id",
       R"({"WindowsChanged":{"windows":[{"id":4,"is_focused":true},{"id":1.5,"is_focused":true}]}})", true,
       {std::nullopt, {{4, ""}}}},
      {"opened, not focused", R"({"WindowOpenedOrChanged":{"window":{"id":3,"app_id":"c"}}})", true,
       {1, {{1, "a"}, {2, "b"}, {3, "c"}}}},
      {"changed keeps its place", R"({"WindowOpenedOrChanged":{"window":{"id":1,"app_id":null,"is_focused":true}}})",
       true, {1, {{1, ""}, {2, "b"}}}},
      {"opened without a window", R"({"WindowOpenedOrChanged":{}})", false, two},
      {"opened with a bad id, focused", R"({"WindowOpenedOrChanged":{"window":{"id":"3","is_focused":true}}})", true,
       {std::nullopt, {{1, "a"}, {2, "b"}}}},
      {"closed, other window", R"({"WindowClosed":{"id":2}})", true, {1, {{1, "a"}}}},
      {"closed, unknown id", R"({"WindowClosed":{"id":18446744073709551615}})", true, two},
      {"closed without an id", R"({"WindowClosed":{"id":null}})", false, two},
      {"focus changed", R"({"WindowFocusChanged":{"id":2}})", true, {2, {{1, "a"}, {2, "b"}}}},
      {"focus to nothing", R"({"WindowFocusChanged":{}})", true, {std::nullopt, {{1, "a"}, {2, "b"}}}},
      {"crlf", "{\"WindowFocusChanged\":{\"id\":2}}\r\n", true, {2, {{1, "a"}, {2, "b"}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NiriWindows state = two;
    EXPECT_EQ(apply_niri_line(state, row.line), row.changed);
    EXPECT_EQ(state, row.after);
  }
}

TEST(NiriEvents, FocusedApp) {
  NiriWindows state{.focused = 7, .windows = {{1, "a"}}};
  // A focus on an id not in the list gives no app rather than an error.
  EXPECT_EQ(state.focused_app(), std::nullopt);
  state.focused = 1;
  EXPECT_EQ(state.focused_app(), "a");
}

}  // namespace
