// Peak memory and speed of the service document readers on 16 MiB replies.
//
// Each case runs in a child process of its own: the fixture is built first, the peak resident size
// is reset (/proc/self/clear_refs), the reader runs, and the growth of VmHWM over the resident size
// just before the call is the case's peak growth. "kept" is the resident size the result still holds
// after the call (freed memory handed back first). The fake service runs in a process of its own
// (on 127.0.0.1), so its copy of the reply is not counted in query_layout's figures; its own growth
// while serving is printed apart.
//
// The layouts come twice: with their bulk in long texts (kept layer colours, skipped members), and
// with the same shapes holding short values only, where a tree of the document costs most.
//
// Then parse throughput on the same texts: our readers, the tree parser, and nlohmann's SAX parser
// with a handler that does nothing.
//
// Run: build/bench/json_memory [MiB]
#include <fmt/format.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "cvn/cloud/key_data.h"
#include "cvn/cloud/layout.h"
#include "cvn/cloud/service.h"
#include "proc_memory.h"
#include "sim/fake_service.h"

namespace {

using bench::reset_peak;
using bench::status_kib;

// Filler that the readers skip or keep as strings: numbers, texts and nested objects, the bulk in
// long texts; or the same shapes with short values only, where a tree costs most.
enum class Bulk { LongTexts, SmallValues };

std::string filler(size_t i, Bulk bulk) {
  if (bulk == Bulk::SmallValues) return fmt::format(R"({{"n":{},"a":[1,2.5,"s"],"o":{{"b":null,"c":true}}}})", i % 100);
  return fmt::format(R"({{"n":{},"f":{}.25,"s":"{:0>200}","o":{{"a":[1,2,3,{{"b":null,"c":true}}],"d":"{}"}}}})", i,
                     i, i, std::string(40, 'x'));
}

std::string layout_text(size_t bytes, Bulk bulk = Bulk::LongTexts) {
  const size_t long_text = bulk == Bulk::LongTexts ? bytes / 64 : 8;
  std::string layers;
  for (int l = 0; l < 8; ++l) {
    if (l) layers += ',';
    layers += fmt::format(
        R"({{"title":"layer {}","position":{},"color":"{}","keys":[{{"tap":{{"code":"KC_A"}},"customLabel":"a"}},)"
        R"([{{"code":"KC_B","layer":1}},null,null,null,"b"]],"prevHashId":"{}"}})",
        l, l, std::string(long_text, 'c'), std::string(long_text, 'p'));
  }
  std::string text = R"({"hashId":"aBc12","title":"bench","tags":[{"name":"t"}],"revision":{"model":"v1","layers":[)" +
                     layers + R"(],"config":[)";
  for (size_t i = 0; text.size() < bytes - 64; ++i) text += (i ? "," : "") + filler(i, bulk);
  return text + "]},\"user\":null}";
}

std::string key_data_text(size_t bytes) {
  std::string text = R"({"categories":[{"id":1,"code":"basic","name":"Basic"}],"keys":[)";
  for (size_t i = 0; text.size() < bytes - 16; ++i) {
    text += fmt::format(
        R"({}{{"code":"KC_{}","label":"{}","description":"{:0>120}","key_category_id":1,"tap":true,)"
        R"("os":{{"linux":{{"label":"L"}}}},"extra":{}}})",
        i ? "," : "", i, i, i, filler(i, Bulk::LongTexts));
  }
  return text + "]}";
}

struct Figures {
  double growth_mib = 0;
  double kept_mib = 0;
};

// Runs `call` in a child after `prepare`, and reports the child's peak growth and what it kept.
Figures measure(const std::function<std::function<void()>()>& prepare) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    auto call = prepare();
    malloc_trim(0);
    reset_peak();
    size_t before = status_kib("VmRSS:");
    call();
    size_t peak = status_kib("VmHWM:");
    malloc_trim(0);
    Figures f{(peak - before) / 1024.0, (status_kib("VmRSS:") - before) / 1024.0};
    if (write(fds[1], &f, sizeof f) != sizeof f) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  Figures f;
  if (read(fds[0], &f, sizeof f) != sizeof f) fmt::print(stderr, "a measured child failed\n");
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return f;
}

// The fake service in a process of its own, answering getLayout with `body`; the pipe carries its
// port, then its peak growth while serving once the parent is done.
struct ServiceProcess {
  pid_t pid = -1;
  int port = 0;
  int done_fd = -1;
  int report_fd = -1;

  // `bodies`: the reply for each address prefix ("" answers "/graphql").
  explicit ServiceProcess(const std::vector<std::pair<std::string, std::string>>& bodies) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) std::abort();
    pid = fork();
    if (pid == 0) {
      close(up[0]);
      close(down[1]);
      auto service = sim::FakeService::start();
      for (const auto& [prefix, body] : bodies) service->on("POST", prefix + "/graphql", sim::HttpReply::json(body));
      malloc_trim(0);
      reset_peak();
      size_t before = status_kib("VmRSS:");
      int p = service->port();
      if (write(up[1], &p, sizeof p) != sizeof p) _exit(1);
      char c;
      if (read(down[0], &c, 1) < 0) _exit(1);  // until the parent closes its end
      double growth = (status_kib("VmHWM:") - before) / 1024.0;
      if (write(up[1], &growth, sizeof growth) != sizeof growth) _exit(1);
      _exit(0);
    }
    close(up[1]);
    close(down[0]);
    if (read(up[0], &port, sizeof port) != sizeof port) std::abort();
    done_fd = down[1];
    report_fd = up[0];
  }
  // Stops the service and answers its growth in MiB while it served.
  double finish() {
    close(done_fd);
    double growth = 0;
    if (read(report_fd, &growth, sizeof growth) != sizeof growth) growth = -1;
    close(report_fd);
    waitpid(pid, nullptr, 0);
    return growth;
  }
};

struct NoOpSax {
  using J = base::json::Json;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(J::number_integer_t) { return true; }
  bool number_unsigned(J::number_unsigned_t) { return true; }
  bool number_float(J::number_float_t, const J::string_t&) { return true; }
  bool string(J::string_t&) { return true; }
  bool binary(J::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(J::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

double mb_per_s(const std::string& text, const std::function<bool()>& run) {
  constexpr int kRounds = 5;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i)
    if (!run()) std::abort();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(text.size()) * kRounds / seconds / 1e6;
}

template <class R>
void must(const R& result, const char* what) {
  if (!result) {
    fmt::print(stderr, "{} failed: {}\n", what, result.error().text());
    std::_Exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 16;
  const size_t bytes = mib << 20;
  const double reply_mib = static_cast<double>(bytes) / (1 << 20);

  fmt::print("{:<14} {:>9} {:>11} {:>9} {:>17}\n", "reader", "reply MiB", "growth MiB", "kept MiB",
             "(growth-kept)/reply");
  auto row = [&](const char* name, Figures f) {
    fmt::print("{:<14} {:>9.1f} {:>11.1f} {:>9.1f} {:>17.2f}\n", name, reply_mib, f.growth_mib, f.kept_mib,
               (f.growth_mib - f.kept_mib) / reply_mib);
  };

  auto parse_layout_row = [&](const char* name, Bulk bulk) {
    row(name, measure([&] {
          auto text = std::make_shared<std::string>(layout_text(bytes, bulk));
          return [text] {
            auto layout = cvn::cloud::parse_layout(*text);
            must(layout, "parse_layout");
            static auto kept = std::move(*layout);  // held past the reading of the figures
          };
        }));
  };
  parse_layout_row("parse_layout", Bulk::LongTexts);
  parse_layout_row("  small values", Bulk::SmallValues);
  row("read_key_data", measure([&] {
        auto text = std::make_shared<std::string>(key_data_text(bytes));
        return [text] {
          auto tables = cvn::cloud::read_key_data(*text);
          must(tables, "read_key_data");
          static auto kept = std::move(*tables);
        };
      }));

  auto reply = [&](Bulk bulk) { return R"({"data":{"layout":)" + layout_text(bytes - 1024, bulk) + "}}"; };
  ServiceProcess service({{"", reply(Bulk::LongTexts)},
                          {"/small", reply(Bulk::SmallValues)},
                          {"/warm", R"({"data":{"layout":{}}})"}});
  const std::string origin = fmt::format("http://127.0.0.1:{}", service.port);
  auto query_layout_row = [&](const char* name, const std::string& base) {
    row(name, measure([&] {
          // The client's one-time set-up (the HTTP library, its threads) is not the reader's.
          must(cvn::cloud::query_layout(origin + "/warm", std::nullopt, "aBc12", "r1", "g"), "warm-up");
          return [&] {
            auto text = cvn::cloud::query_layout(base, std::nullopt, "aBc12", "r1", "g");
            must(text, "query_layout");
            static auto kept = std::move(*text);
          };
        }));
  };
  query_layout_row("query_layout", origin);
  query_layout_row("  small values", origin + "/small");
  fmt::print("fake service (own process) grew {:.1f} MiB while serving, not counted above\n", service.finish());

  fmt::print("\n{:<16} {:>14} {:>14} {:>14}\n", "parse MB/s", "our reader", "tree (parse)", "nlohmann SAX");
  auto speeds = [&](const char* name, const std::string& text, const std::function<bool()>& ours) {
    double tree = mb_per_s(text, [&] { return base::json::parse(text).has_value(); });
    double sax = mb_per_s(text, [&] {
      NoOpSax handler;
      return base::json::Json::sax_parse(text, &handler);
    });
    fmt::print("{:<16} {:>14.0f} {:>14.0f} {:>14.0f}\n", name, mb_per_s(text, ours), tree, sax);
  };
  const std::string layout = layout_text(bytes);
  speeds("parse_layout", layout, [&] { return cvn::cloud::parse_layout(layout).has_value(); });
  const std::string small = layout_text(bytes, Bulk::SmallValues);
  speeds("  small values", small, [&] { return cvn::cloud::parse_layout(small).has_value(); });
  const std::string key_data = key_data_text(bytes);
  speeds("read_key_data", key_data, [&] { return cvn::cloud::read_key_data(key_data).has_value(); });
  return 0;
}
