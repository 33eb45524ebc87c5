/*
 * Tests framework::Invoke, the handle through which a command sends its single reply. Recorder
 * collects every Response its responder gets, under a mutex, since answers may come from other
 * threads. The table test checks that the first resolve or reject is kept, and that destroying an
 * unanswered Invoke sends an error naming the command. The other tests move the handle into a
 * spawn_blocking task, race eight threads to answer it, and build one with a byte payload.
 */
#include "framework/invoke.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/runtime.h"

namespace {

struct Recorder {
  std::mutex mutex;
  std::vector<framework::Response> responses;
  framework::Responder responder() {
    // The lambda captures this, so the Recorder must outlive every Invoke made from it.
    return [this](framework::Response r) {
      std::lock_guard lock(mutex);
      responses.push_back(std::move(r));
    };
  }
};

framework::Invoke make(Recorder& rec, const char* command = "get_settings") {
  return framework::Invoke(command, framework::json_payload(framework::Json::object()), "main", rec.responder());
}

TEST(Invoke, AnswersOnceWhateverFollows) {
  struct Case {
    const char* name;
    std::function<void(framework::Invoke&)> act;
    framework::Response expected;
  };
  // A Response pairs an ok flag with JSON text. reject wraps its message as a JSON string,
  // escaping quotes and the newline, while reject_json passes its text through unchanged. The byte
  // \xff in a value comes out as U+FFFD, the bytes \xef\xbf\xbd.
  const Case cases[] = {
      {"resolve then reject", [](auto& i) { i.resolve("{\"a\":1}"); i.reject("late"); }, {true, "{\"a\":1}"}},
      {"reject then resolve", [](auto& i) { i.reject("Command x not found"); i.resolve("1"); },
       {false, "\"Command x not found\""}},
      {"reject quotes and escapes", [](auto& i) { i.reject("a \"b\"\n"); }, {false, "\"a \\\"b\\\"\\n\""}},
      {"resolve a value", [](auto& i) { i.resolve_json(framework::Json{{"k", nullptr}}); }, {true, "{\"k\":null}"}},
      {"JSON error value", [](auto& i) { i.reject_json("{\"Io\":\"gone\"}"); }, {false, "{\"Io\":\"gone\"}"}},
      {"invalid UTF-8 in a value", [](auto& i) { i.resolve_json(framework::Json("a\xff")); i.resolve("2"); },
       {true, "\"a\xef\xbf\xbd\""}},
      {"dropped without an answer", [](auto&) {}, {false, "\"command get_settings finished without a reply\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    {
      auto invoke = make(rec);
      c.act(invoke);
    }
    ASSERT_EQ(rec.responses.size(), 1u);
    EXPECT_EQ(rec.responses[0], c.expected);
  }
}

TEST(Invoke, MovedIntoATaskAndAnsweredThere) {
  Recorder rec;
  auto invoke = make(rec, "list_running_apps");
  // An empty-object JSON payload reads back through args() as "{}".
  EXPECT_EQ(invoke.args()->to_json().dump(), "{}");
  std::promise<void> done;
  framework::spawn_blocking([invoke = std::move(invoke), &done]() mutable {
    invoke.resolve("null");
    done.set_value();
  });
  done.get_future().wait();
  // After the move the original reports answered, so its destruction adds no second reply.
  EXPECT_TRUE(invoke.answered());  // the moved-from handle has nothing left to answer
  ASSERT_EQ(rec.responses.size(), 1u);
  EXPECT_EQ(rec.responses[0], (framework::Response{true, "null"}));
}

TEST(Invoke, RacingAnswersFromManyThreadsGiveOneReply) {
  Recorder rec;
  {
    auto invoke = make(rec);
    std::vector<std::thread> threads;
    // All threads answer the same handle by reference. The count of one, taken after destruction,
    // also shows that no "without a reply" error followed.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&invoke, i] { invoke.resolve(std::to_string(i)); });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(rec.responses.size(), 1u);
}

TEST(Invoke, BytesPayloadHasNoArgs) {
  Recorder rec;
  framework::Invoke invoke("battery_import", std::vector<std::uint8_t>{1, 2}, "main", rec.responder());
  // A byte payload gives null args rather than parsed JSON.
  EXPECT_EQ(invoke.args(), nullptr);
  EXPECT_EQ(invoke.window_label(), "main");
  invoke.resolve("true");
}

}  // namespace
