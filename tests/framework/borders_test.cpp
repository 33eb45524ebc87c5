// No exception leaves a command body, a pool task, a thread's entry or a dialog's answer: each
// becomes an error reply (for a call) and an Error entry of the log.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/thread.h"
#include "framework/command.h"
#include "framework/plugins.h"
#include "framework/runtime.h"
#include "framework/testing.h"

namespace {

// Keeps every Error record; installed once for this test program.
class ErrorRecords final : public base::Logger {
 public:
  // The static initialiser runs once however many tests call this, so set_logger is called a
  // single time; the object is never freed, since the logger stays installed for the rest of the
  // program.
  static ErrorRecords& installed() {
    static ErrorRecords* records = [] {
      auto* r = new ErrorRecords;
      EXPECT_TRUE(base::set_logger(*r));
      // Lowers no level below Debug, so enabled() is what narrows the records down to Error.
      base::set_max_level(base::LevelFilter::Debug);
      return r;
    }();
    return *records;
  }
  bool enabled(base::Level level, std::string_view) const override { return level == base::Level::Error; }
  // Records are kept as "target: message", the exact form the tests pass to saw().
  void log(base::Level level, std::string_view target, std::string message) override {
    if (level != base::Level::Error) return;
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(target) + ": " + message);
    // Wakes every saw() waiter so that it rechecks for its line.
    changed_.notify_all();
  }
  // Waits (bounded) until `line` was logged.
  bool saw(const std::string& line) {
    std::unique_lock lock(mutex_);
    // Returns false after 10 seconds without a match, so a missing record fails the test instead
    // of hanging it; lines are never removed, so a record from an earlier test also matches.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Builds a headless app for run_command to run against.
framework::App headless() {
  framework::AppContext context;
  context.identifier = "com.norvik.corvane";
  return framework::testing::headless_app(std::move(context), framework::PathResolver("com.norvik.corvane"));
}

// Each case throws from a command body on a different pool. The reply must be a failed Response
// whose body is the JSON string "faulty failed: " plus the cause, and the same cause must be
// logged under the framework target.
TEST(Borders, ACommandThatThrowsAnswersAndLogs) {
  auto& records = ErrorRecords::installed();
  auto app = headless();
  struct Case {
    const char* name;
    framework::Pool pool;
    std::function<void()> fault;
    const char* cause;
  };
  // throw 7 is not a std::exception, so its cause becomes the fixed "an exception of unknown type"
  // text; the other causes are each exception's what().
  const Case cases[] = {
      {"std::exception on the main thread", framework::Pool::Main, [] { throw std::runtime_error("boom"); }, "boom"},
      {"anything else on the main thread", framework::Pool::Main, [] { throw 7; }, "an exception of unknown type"},
      {"std::exception as a task", framework::Pool::Task, [] { throw std::out_of_range("range"); }, "range"},
      {"on the blocking pool", framework::Pool::Blocking, [] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"on the network lane", framework::Pool::Network, [] { throw std::runtime_error("lane"); }, "lane"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is captured by reference, and it outlives the call because the test waits for the
    // reply before the loop moves on.
    auto row = framework::command<void>("faulty", c.pool, [&c]() -> framework::CommandResult {
      c.fault();
      return framework::Json(nullptr);
    });
    // Held by shared_ptr so the callback, which may run on another pool's thread, owns the promise
    // it fulfils.
    auto reply = std::make_shared<std::promise<framework::Response>>();
    auto got = reply->get_future();
    framework::Invoke invoke("faulty", framework::json_payload(framework::Json::object()), "main",
                             [reply](framework::Response r) { reply->set_value(std::move(r)); });
    framework::run_command(row, app, invoke);
    // The wait is bounded so that a lost reply fails the test instead of hanging it.
    ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(got.get(), (framework::Response{false, framework::Json(std::string("faulty failed: ") + c.cause).dump()}));
    EXPECT_TRUE(records.saw(std::string("corvane_lib::framework: command faulty failed: ") + c.cause));
  }
}

// Tasks from spawn, spawn_blocking and spawn_network are logged as "a task failed", while a named
// thread is logged under base::thread with its name, as in "cvn-faulty failed: thread fault".
TEST(Borders, TasksAndThreadsThatThrowAreLogged) {
  auto& records = ErrorRecords::installed();
  framework::spawn([] { throw std::runtime_error("task fault"); });
  EXPECT_TRUE(records.saw("corvane_lib::framework: a task failed: task fault"));
  framework::spawn_blocking([] { throw 1; });
  EXPECT_TRUE(records.saw("corvane_lib::framework: a task failed: an exception of unknown type"));
  framework::spawn_network([] { throw std::runtime_error("fetch fault"); });
  EXPECT_TRUE(records.saw("corvane_lib::framework: a task failed: fetch fault"));
  auto thread = base::spawn_thread("cvn-faulty", base::kThreadStack, [] { throw std::runtime_error("thread fault"); });
  ASSERT_TRUE(thread.has_value());
  thread->join();
  EXPECT_TRUE(records.saw("base::thread: cvn-faulty failed: thread fault"));
  // The pools still work after their tasks threw.
  std::promise<int> after;
  framework::spawn([&] { after.set_value(5); });
  // get() has no timeout, so a pool left broken by the earlier throws would hang here.
  EXPECT_EQ(after.get_future().get(), 5);
}

// Only file URIs with no host, or with localhost, become paths, with escapes decoded to raw UTF-8
// bytes; another scheme or host gives an error string, which is compared exactly.
TEST(Dialogs, ChosenLocationAsLocalPath) {
  struct Case {
    const char* uri;
    std::expected<std::filesystem::path, std::string> expected;
  };
  const Case cases[] = {
      {"file:///home/a/logs.txt", std::filesystem::path("/home/a/logs.txt")},
      {"file:///home/a/with%20space%C3%A9.txt", std::filesystem::path("/home/a/with space\xC3\xA9.txt")},
      {"smb://host/share/x.txt",
       std::unexpected(std::string("The URI \xE2\x80\x9Csmb://host/share/x.txt\xE2\x80\x9D is not an absolute URI "
                                   "using the \xE2\x80\x9C" "file\xE2\x80\x9D scheme"))},
      {"file://host/x.txt",
       std::unexpected(std::string("file://host/x.txt is not a local file"))},
      {"file://localhost/x.txt", std::filesystem::path("/x.txt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto got = framework::local_path_of(c.uri);
    EXPECT_EQ(got.has_value(), c.expected.has_value());
    // Each side of a std::expected is read only when both sides agree, as reading the wrong side
    // would be undefined.
    if (got && c.expected) {
      EXPECT_EQ(got->string(), c.expected->string());
    } else if (!got && !c.expected) {
      EXPECT_EQ(got.error(), c.expected.error());
    }
  }
}

// Files dropped on a window arrive as a "text/uri-list": the page gets the local paths only.
TEST(Dialogs, DroppedUriListAsLocalPaths) {
  struct Case {
    const char* list;
    std::vector<std::string> paths;
  };
  // Comment lines, non-file schemes, other hosts, bare names and entries that do not decode to
  // UTF-8 are skipped, without dropping the lines after them. Lines may end in CRLF or LF, the
  // last needs no ending, and %25 decodes to a literal percent sign.
  const Case cases[] = {
      {"file:///home/a/fw.hex\r\n", {"/home/a/fw.hex"}},
      {"file:///home/a/fw%20100%25.hex\r\nfile:///tmp/b.bin\r\n", {"/home/a/fw 100%.hex", "/tmp/b.bin"}},
      {"# dragged from a file manager\r\nfile:///x.hex", {"/x.hex"}},
      {"file://localhost/x%C3%A9.hex\n", {"/x\xC3\xA9.hex"}},
      {"https://example.com/fw.hex\r\nsmb://host/s/x.hex\r\nfile://host/y.hex\r\nfile:///ok.hex\r\n", {"/ok.hex"}},
      {"file:///not-utf8-%FF.hex\r\nfile:///after.hex\r\n", {"/after.hex"}},
      {"fw.hex\r\n", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(framework::local_paths_of_uri_list(c.list), c.paths);
  }
}

}  // namespace
