#pragma once
// A running application without a display, for the shell's tests: the framework's headless
// application (framework/testing.h) with the real state registry, path resolver and start-at-login
// entry over a temporary home folder; no window. The clipboard and the save dialog, which need a
// desktop, and the opener are replaced by stand-ins that keep what they were given.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/flash/radio.h"
#include "app/shell/commands.h"
#include "app/shell/logs.h"
#include "app/shell/setup.h"
#include "base/activity_log.h"
#include "framework/app.h"
#include "framework/links.h"
#include "framework/testing.h"

namespace corvane::testing {

inline constexpr const char* kIdentifier = "com.norvik.corvane";

// Writes `text` to `path`, creating its folders.
inline void write(const std::filesystem::path& path, std::string_view text = "x") {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The process's umask, read from /proc without changing it under the application's threads.
inline unsigned process_umask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Umask:")) return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
  ADD_FAILURE() << "no Umask line in /proc/self/status";
  return 0;
}

class KeptClipboard final : public framework::Clipboard {
 public:
  std::expected<void, std::string> write_text(const std::string& text) override {
    if (failure) return std::unexpected(*failure);
    this->text = text;
    return {};
  }
  std::expected<std::string, std::string> read_text() override { return text; }
  std::string text;
  std::optional<std::string> failure;
};

class ChosenSaveDialog final : public framework::Dialogs {
 public:
  void save_file(framework::SaveDialogOptions options, SaveCallback done) override {
    done(blocking_save_file(std::move(options)));
  }
  framework::SaveChoice blocking_save_file(framework::SaveDialogOptions options) override {
    shown.push_back(std::move(options));
    return choice;
  }
  void open_file(framework::OpenDialogOptions options, OpenCallback done) override {
    opened.push_back(std::move(options));
    done(open_choice);
  }
  framework::SaveChoice choice;  // nothing: the user cancels; an error: the dialog's failure
  std::vector<framework::SaveDialogOptions> shown;
  framework::OpenChoice open_choice;  // no paths: the user cancels
  std::vector<framework::OpenDialogOptions> opened;
};

// The system's opener without the desktop: links are kept (or refused with `refusal`), never
// opened; files are shown as the system's opener shows them, by the file manager on the session bus,
// else by their folder's link, kept like any other.
class KeptLinksOpener final : public framework::Opener {
 public:
  std::expected<void, std::string> open_url(const std::string& url) override {
    if (on_url) on_url(url);
    std::lock_guard lock(mutex_);
    if (refusal) return std::unexpected(*refusal);
    urls_.push_back(url);
    return {};
  }
  std::expected<void, std::string> reveal_item(const std::filesystem::path& path) override {
    return framework::reveal_in_file_manager(path, [this](const std::string& url) { return open_url(url); });
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }
  void refuse(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    refusal = std::move(text);
  }
  // Runs on the opening thread for every link before it is kept; set it before anything opens.
  std::function<void(const std::string&)> on_url;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> refusal;
  std::vector<std::string> urls_;
};

// The deep-link plugin without a desktop: the start-up link is `current`, a later launch's command
// line is read as the framework reads it and its link reaches the listeners at once (the framework
// calls them on the main thread, as the test does), and registering the scheme answers
// `registration` and counts.
class HandedLinks final : public framework::DeepLinks {
 public:
  std::optional<std::vector<std::string>> get_current() const override {
    ++current_reads;
    handlers_at_read = handlers.size();
    return current;
  }
  void on_open_url(Handler handler) override { handlers.push_back(std::move(handler)); }
  void handle_cli(const std::vector<std::string>& argv) override {
    auto link = framework::link_argument(argv, {"corvane"});
    if (!link) return;
    current = std::vector<std::string>{*link};
    open({*link});
  }
  std::expected<void, std::string> register_schemes() override {
    ++registrations;
    return registration;
  }
  // A batch of links handed over, as the framework delivers it.
  void open(const std::vector<std::string>& urls) {
    for (auto& handler : handlers) handler(urls);
  }

  std::optional<std::vector<std::string>> current;
  std::expected<void, std::string> registration;
  std::vector<Handler> handlers;
  mutable int current_reads = 0;
  mutable size_t handlers_at_read = 0;  // listeners in place when get_current was last read
  int registrations = 0;
};

// A unique temporary folder, removed with everything in it at the end.
struct TempDir {
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-shell-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

struct TestApp {
  using Env = std::map<std::string, std::string>;

  // `env` replaces the process environment for the directory rules; HOME defaults to the temporary
  // folder. `passwd_home`: what the password database says (nothing: no entry).
  // `quiet_feed`: a virtual keyboard's radio report must never reach the maker's feed, nor start an
  // HTTP client in a test that does not wait for it, so the radio state is registered up front with
  // a feed that refuses at once and a fresh answer of "no release" (only a test of unregistered
  // states goes without). Radio tests start from `RadioFields{}` with a feed of their own.
  explicit TestApp(std::optional<Env> env = std::nullopt, std::optional<std::string> passwd_home = std::nullopt,
                   bool quiet_feed = true)
      : env(env.value_or(Env{{"HOME", home.path.string()}})), handle(start(std::move(passwd_home))) {
    if (!quiet_feed) return;
    handle.emplace<RadioState>();
    auto& radio = handle.state<RadioState>();
    radio.feed = "http://127.0.0.1:1/update/norvik";
    auto fields = radio.inner.lock();
    fields->check.kind = RadioCheck::Kind::NoRelease;
    fields->checked_at = radio.clock->now();
  }

  framework::App app() const { return handle; }
  bool restart_requested() const { return framework::testing::restart_requested(handle); }

  std::filesystem::path config_dir() const { return *handle.path().config_dir(); }
  std::filesystem::path data_dir() const { return *handle.path().data_dir(); }
  std::filesystem::path cache_dir() const { return *handle.path().cache_dir(); }

  TempDir home;
  Env env;
  KeptClipboard* clipboard = nullptr;
  ChosenSaveDialog* dialog = nullptr;
  KeptLinksOpener* opener = nullptr;
  HandedLinks* deep_links = nullptr;
  framework::App handle;

 private:
  framework::App start(std::optional<std::string> passwd_home) {
    // The device layer's Bluetooth side never reaches this machine's BlueZ from a test: a test that
    // wants one starts its own bus, which sets the address first and is kept.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-system-bus", 0);
    // Nor a desktop's session bus: a test that wants one (a file manager) starts its own.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-session-bus", 0);
    // Nor the desktop's focused window: setup's focus watch names no backend (tests of the watch
    // give it stand-in backends).
    ::setenv("CVN_APPWATCH_BACKEND", "none", 0);
    framework::AppContext context;
    context.package.name = "Corvane";
    context.package.version = "2.1.1";
    context.identifier = kIdentifier;
    framework::PathResolver paths(
        kIdentifier,
        [this](const char* name) -> std::optional<std::string> {
          auto it = this->env.find(name);
          if (it == this->env.end()) return std::nullopt;
          return it->second;
        },
        [passwd_home]() { return passwd_home; });
    framework::testing::Services services;
    auto clip = std::make_unique<KeptClipboard>();
    clipboard = clip.get();
    services.clipboard = std::move(clip);
    auto dialogs = std::make_unique<ChosenSaveDialog>();
    dialog = dialogs.get();
    services.dialogs = std::move(dialogs);
    auto links = std::make_unique<KeptLinksOpener>();
    opener = links.get();
    services.opener = std::move(links);
    auto handed = std::make_unique<HandedLinks>();
    deep_links = handed.get();
    services.deep_link = std::move(handed);
    services.autostart = true;
    return framework::testing::headless_app(std::move(context), std::move(paths), std::move(services));
  }
};

// What reached the page for one call; nothing when the dispatcher did not answer (yet).
struct Reply {
  bool handled = false;
  bool untouched = false;  // not handled and not answered by the dispatcher
  std::shared_ptr<std::promise<framework::Response>> promise = std::make_shared<std::promise<framework::Response>>();
  std::future<framework::Response> future = promise->get_future();

  // Waits for the answer of a call that runs as a task (a bounded wait, not a measurement).
  framework::Response get() {
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return framework::Response{false, "\"no reply\""};
    return future.get();
  }
  bool answered() { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

// Calls `command` as the page would, through the dispatcher.
inline Reply invoke_payload(const framework::App& app, std::string command, framework::Payload payload) {
  Reply reply;
  auto promise = reply.promise;
  auto once = std::make_shared<std::once_flag>();
  framework::Invoke call(std::move(command), std::move(payload), "main", [promise, once](framework::Response r) {
    std::call_once(*once, [&] { promise->set_value(std::move(r)); });
  });
  reply.handled = dispatch_command(app, call);
  if (!reply.handled) reply.untouched = !call.answered();
  return reply;
}

inline Reply invoke(const framework::App& app, std::string command, std::string_view json_args) {
  // Read as the window reads a page message: members kept as written, nesting limited.
  std::string text = "{\"cmd\":" + base::json::Json(command).dump() + ",\"args\":" + std::string(json_args) + "}";
  auto message = framework::parse_page_message(text);
  EXPECT_TRUE(message.has_value()) << json_args;
  return invoke_payload(app, std::move(command), message ? std::move(message->payload) : framework::Payload(base::json::Value{}));
}

inline Reply invoke(const framework::App& app, std::string command, std::vector<uint8_t> bytes) {
  return invoke_payload(app, std::move(command), framework::Payload(std::move(bytes)));
}

// A test whose application has run every setup step, with a call that waits for its reply.
class SetUpApp : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(setup(app)); }
  framework::Response call(std::string command, std::string_view args = "{}") {
    return invoke(app, std::move(command), args).get();
  }

  TestApp t;
  framework::App app = t.app();
};

// The activity log's entries with this target.
inline std::vector<base::LogEntry> entries_for(std::string_view target) {
  std::vector<base::LogEntry> out;
  for (auto& e : base::ActivityLog::instance().snapshot().entries)
    if (e.target == target) out.push_back(e);
  return out;
}

// The latest seq in the activity log, to look only at what a test adds after it.
inline uint64_t last_seq() {
  auto s = base::ActivityLog::instance().snapshot();
  return s.entries.empty() ? 0 : s.entries.back().seq;
}

inline std::vector<base::LogEntry> entries_since(uint64_t seq, std::string_view target) {
  std::vector<base::LogEntry> out;
  for (auto& e : base::ActivityLog::instance().snapshot().entries)
    if (e.seq > seq && e.target == target) out.push_back(e);
  return out;
}

}  // namespace corvane::testing
