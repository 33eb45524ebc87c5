#include "framework/command.h"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

#include "base/guard.h"
#include "base/log.h"
#include "framework/internal.h"
#include "framework/runtime.h"

namespace framework {

namespace {
constexpr std::string_view kLog = "corvane_lib::framework";
}  // namespace

std::string Call::wrap(std::string_view key, std::string_view cause) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command(), cause);
}

std::expected<const base::json::Value*, std::string> Call::lookup(std::string_view key, bool optional) const {
  if (key.empty() && !optional)
    return std::unexpected(
        wrap(key, fmt::format("command {} has an argument with no name with a non-optional value", command())));
  const base::json::Value* args = invoke_.args();
  if (!args)
    return std::unexpected(wrap(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command(), key)));
  if (args->kind == base::json::Value::Kind::Object) {
    const base::json::Value* found = nullptr;
    for (const auto& [name, value] : args->members) {
      if (name != key) continue;
      // The arguments are read like a record: a key given twice is refused, not silently chosen.
      if (found) return std::unexpected(wrap(key, fmt::format("duplicate field `{}`", key)));
      found = &value;
    }
    if (found) return found;
  }
  if (optional) return nullptr;
  return std::unexpected(wrap(key, fmt::format("command {} missing required key {}", command(), key)));
}

namespace detail {

bool hold_call(const App& app, std::string_view command, Task& task) {
  auto& held = AppAccess::core(app).held_calls;
  std::lock_guard lock(held.mutex);
  if (!held.command || *held.command != command) return false;
  held.tasks.push_back(std::move(task));
  return true;
}

}  // namespace detail

std::string not_available(std::string_view command) { return fmt::format("{} is not available in this build", command); }

namespace {

// Writes the one reply: the value's text ("null" for nothing) or the error value.
void answer(Invoke& invoke, Answer result) {
  try {
    if (result)
      invoke.resolve(std::move(*result));
    else
      invoke.reject_json(base::json::dump_compact(result.error()));
  } catch (...) {
    // A value that cannot be written (a text that is not UTF-8): the writer's description instead.
    invoke.reject(base::current_exception_text());
  }
}

// Calls whose answer never comes because the process is being replaced. Kept, not destroyed: a
// dropped call would be rejected on its way out.
void hold(Invoke& invoke) {
  static std::mutex mutex;
  static auto* held = new std::vector<Invoke>();
  std::lock_guard lock(mutex);
  held->push_back(std::move(invoke));
}

void run_here(const CommandRow& row, const App& app, Invoke& invoke, uint64_t arrival) {
  Answer result;
  Call call(app, invoke, row.display, arrival);
  try {
    result = row.body(call);
  } catch (...) {
    // No exception reaches the signal handler or the pool: the page gets the failure as its reply
    // and the activity log an Error.
    std::string cause = base::current_exception_text();
    base::log_escaped_exception(kLog, fmt::format("command {}", row.display), cause);
    result = std::unexpected(Json(fmt::format("{} failed: {}", row.display, cause)));
  }
  if (call.reply_held())
    hold(invoke);
  else
    answer(invoke, std::move(result));
}

}  // namespace

void run_command(const CommandRow& row, const App& app, Invoke& invoke) {
  static std::atomic<uint64_t> arrivals{0};
  const uint64_t arrival = ++arrivals;
  if (row.pool == Pool::Main) {
    run_here(row, app, invoke, arrival);
    return;
  }
  // The task owns the invocation from here; nothing waits for it or cancels it.
  auto owned = std::make_shared<Invoke>(std::move(invoke));
  Task task = [&row, app, owned, arrival] { run_here(row, app, *owned, arrival); };
  if (detail::hold_call(app, row.name, task)) return;
  switch (row.pool) {
    case Pool::Blocking: spawn_blocking(std::move(task)); break;
    case Pool::Network: spawn_network(std::move(task)); break;
    case Pool::Main:  // answered above
    case Pool::Task: spawn(std::move(task)); break;
  }
}

CommandTable::CommandTable(std::vector<CommandRow> rows) { add(std::move(rows)); }

void CommandTable::add(std::vector<CommandRow> rows) {
  for (auto& row : rows) {
    auto [it, inserted] = index_.try_emplace(row.name, rows_.size());
    if (!inserted) {
      base::error(kLog, "command {} is in the table twice", row.name);
      std::abort();
    }
    rows_.push_back(std::move(row));
  }
}

const CommandRow* CommandTable::find(std::string_view name) const {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &rows_[it->second];
}

}  // namespace framework
