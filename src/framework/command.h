#pragma once
// The command table: every call the page can make is one row of data.
//
// A row names the command, the pool it runs on, its parameters in the order they are read, its
// reply type and its body. The one dispatcher (run_command) reads the parameters from the row,
// runs the body on the row's pool and answers exactly once. The framework's own operations
// ("plugin:opener|open_url", ...) are rows of the same kind, so every call shares one set of
// argument rules and texts:
//
//   invalid args `{key}` for command `{command}`: {cause}
//
// with the cause "command {} missing required key {}", the bytes-payload text, or the JSON
// reader's "invalid type: ..., expected ..." / "invalid value: ..." / "unknown variant ..." texts.
//
//   command<Settings>("set_theme", Pool::Main, set_theme, Arg<Theme>{"theme"}, State<SettingsStore>{"settings"})
//
// Parameters are read in the declared order and the first failure is the answer; a body gets them
// as typed values (an argument, an optional argument, a registered state, the App or the Call).
// The row also knows the TypeScript type of every argument and of the reply, from which the
// interface's map of commands is generated.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "framework/app.h"
#include "framework/invoke.h"
#include "framework/ts_types.h"

namespace framework {

// Main: on the main thread, answered before the dispatcher returns. Task: on the task pool, for
// short work that never waits. Blocking: on the blocking pool, for a body that waits on a device,
// the network, a dialog or the disk. Network: on the network lane, for a fetch that the page asks
// for in numbers (one per key picture), which may wait its whole time-out on a network that drops
// packets; the lane runs a few at once, so that they never hold the blocking pool.
enum class Pool { Main, Task, Blocking, Network };

// A command's outcome: its value, or the error value the interface shows unchanged (normally a
// JSON string).
using CommandResult = std::expected<Json, Json>;
// What a row answers: its value already written as compact JSON text (a typed value goes straight
// to text, without a JSON tree), or the error value.
using Answer = std::expected<std::string, Json>;

// One running command: its parameters are read from here.
class Call {
 public:
  Call(const App& app, const Invoke& invoke, std::string_view display_name, uint64_t arrival = 0)
      : app_(app), invoke_(invoke), display_(display_name), arrival_(arrival) {}

  // The name as error texts give it.
  std::string_view command() const { return display_; }
  // Numbers the calls in the order the dispatcher received them (from 1, for the whole process),
  // taken before a pool runs the body: of two calls whose bodies race, it tells which came first.
  uint64_t arrival() const { return arrival_; }
  const App& app() const { return app_; }

  // The call gets no reply: the program is restarting.
  void hold_reply() const { reply_held_ = true; }
  bool reply_held() const { return reply_held_; }

  template <class T>
  std::expected<T, std::string> arg(std::string_view key) const {
    auto found = lookup(key, false);
    if (!found) return std::unexpected(std::move(found).error());
    return convert<T>(key, **found);
  }

  // Missing key or null: no value.
  template <class T>
  std::expected<std::optional<T>, std::string> optional_arg(std::string_view key) const {
    auto found = lookup(key, true);
    if (!found) return std::unexpected(std::move(found).error());
    if (*found == nullptr) return std::optional<T>();
    return convert<std::optional<T>>(key, **found);
  }

  // The registered state of type S, or the error naming the parameter's key.
  template <class S>
  std::expected<S*, std::string> state(std::string_view key) const {
    if (S* s = app_.try_state<S>()) return s;
    return std::unexpected(fmt::format("state `{}` of command `{}` was never registered", key, command()));
  }

  std::string wrap(std::string_view key, std::string_view cause) const;

 private:
  // The member for `key`; nullptr when it is missing and `optional`.
  std::expected<const base::json::Value*, std::string> lookup(std::string_view key, bool optional) const;

  template <class T>
  std::expected<T, std::string> convert(std::string_view key, const base::json::Value& value) const {
    auto v = base::json::from_value<T>(value);
    if (!v) return std::unexpected(wrap(key, v.error().text()));
    return std::move(*v);
  }

  const App& app_;
  const Invoke& invoke_;
  std::string_view display_;
  uint64_t arrival_ = 0;
  mutable bool reply_held_ = false;
};

// ---- Parameters -----------------------------------------------------------------------------------

template <class T>
struct Arg {
  std::string_view key;
};
template <class T>
struct Opt {
  std::string_view key;
};
template <class S>
struct State {
  std::string_view key;
};
struct AppRef {};
struct CallRef {};

struct ParamSpec {
  enum class Kind { Arg, Optional, State, App, Call };
  Kind kind;
  std::string_view key;                // empty for App and Call
  std::string (*ts_type)(TsTypes&) = nullptr;  // the argument's TypeScript type (Arg, Optional)
};

namespace detail {

template <class P>
struct Param;

template <class T>
struct Param<Arg<T>> {
  using Value = T;
  static constexpr ParamSpec::Kind kind = ParamSpec::Kind::Arg;
  static std::expected<T, std::string> read(const Call& c, const Arg<T>& p) { return c.arg<T>(p.key); }
  static T&& pass(T& v) { return std::move(v); }
  static std::string_view key(const Arg<T>& p) { return p.key; }
  static std::string ts(TsTypes& types) { return types.ref<T>(); }
};

template <class T>
struct Param<Opt<T>> {
  using Value = std::optional<T>;
  static constexpr ParamSpec::Kind kind = ParamSpec::Kind::Optional;
  static std::expected<Value, std::string> read(const Call& c, const Opt<T>& p) { return c.optional_arg<T>(p.key); }
  static Value&& pass(Value& v) { return std::move(v); }
  static std::string_view key(const Opt<T>& p) { return p.key; }
  static std::string ts(TsTypes& types) { return types.ref<T>() + " | null"; }
};

template <class S>
struct Param<State<S>> {
  using Value = S*;
  static constexpr ParamSpec::Kind kind = ParamSpec::Kind::State;
  static std::expected<S*, std::string> read(const Call& c, const State<S>& p) { return c.state<S>(p.key); }
  static S& pass(S* v) { return *v; }
  static std::string_view key(const State<S>& p) { return p.key; }
  static constexpr std::string (*ts)(TsTypes&) = nullptr;
};

template <>
struct Param<AppRef> {
  using Value = const App*;
  static constexpr ParamSpec::Kind kind = ParamSpec::Kind::App;
  static std::expected<Value, std::string> read(const Call& c, AppRef) { return &c.app(); }
  static const App& pass(Value v) { return *v; }
  static std::string_view key(AppRef) { return {}; }
  static constexpr std::string (*ts)(TsTypes&) = nullptr;
};

template <>
struct Param<CallRef> {
  using Value = const Call*;
  static constexpr ParamSpec::Kind kind = ParamSpec::Kind::Call;
  static std::expected<Value, std::string> read(const Call& c, CallRef) { return &c; }
  static const Call& pass(Value v) { return *v; }
  static std::string_view key(CallRef) { return {}; }
  static constexpr std::string (*ts)(TsTypes&) = nullptr;
};

template <class T>
constexpr bool is_expected = false;
template <class T, class E>
constexpr bool is_expected<std::expected<T, E>> = true;

// A body's return value as the reply: a CommandResult's value written as it is, a typed value
// written through its description, an expected of either with its error as the error value.
template <class R>
Answer to_answer(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, CommandResult>) {
    if (!r) return std::unexpected(std::move(r).error());
    return base::json::dump_compact(*r);
  } else if constexpr (is_expected<T>) {
    if (!r) return std::unexpected(Json(std::move(r).error()));
    if constexpr (std::is_void_v<typename T::value_type>)
      return std::string("null");
    else
      return base::json::to_text(*r);
  } else {
    return base::json::to_text(r);
  }
}

// Reads parameter I into its slot unless an earlier one failed; false once anything failed.
template <size_t I, class P, class Values>
bool read_param(const Call& call, const P& param, Values& values, std::optional<std::string>& failed) {
  auto v = Param<P>::read(call, param);
  if (!v) {
    failed = std::move(v).error();
    return false;
  }
  std::get<I>(values).emplace(std::move(*v));
  return true;
}

// Reads the parameters in order (the first failure is the answer), then runs the body.
template <class Fn, class... P, size_t... I>
Answer call_body(const Call& call, const Fn& fn, const std::tuple<P...>& params, std::index_sequence<I...>) {
  std::tuple<std::optional<typename Param<P>::Value>...> values;
  std::optional<std::string> failed;
  (void)(read_param<I>(call, std::get<I>(params), values, failed) && ...);
  if (failed) return std::unexpected(Json(std::move(*failed)));
  return to_answer(fn(Param<P>::pass(*std::get<I>(values))...));
}

}  // namespace detail

// Tells the reply's TypeScript type: `Reply<Settings>` for a described record, `Reply<void>` for null.
template <class T>
struct ReplyType {
  static std::string ts(TsTypes& types) {
    if constexpr (std::is_void_v<T>)
      return "null";
    else
      return types.ref<T>();
  }
};

struct CommandRow {
  std::string name;     // as the page calls it
  std::string display;  // as texts name it: the operation without its "plugin:module|" prefix
  Pool pool = Pool::Main;
  std::vector<ParamSpec> params;
  std::string (*reply_ts)(TsTypes&) = nullptr;
  std::function<Answer(const Call&)> body;
  bool acl = false;  // only when the context's allow-list names it for the calling window
};

// A row whose body `fn` takes the parameters' values in order. `Reply` is the reply's type for the
// interface's map (void: null).
template <class Reply, class Fn, class... P>
CommandRow command(std::string_view name, Pool pool, Fn fn, P... params) {
  CommandRow row;
  row.name = std::string(name);
  auto bar = name.rfind('|');
  row.display = std::string(name.starts_with("plugin:") && bar != std::string_view::npos ? name.substr(bar + 1) : name);
  row.pool = pool;
  row.acl = name.starts_with("plugin:");
  (row.params.push_back(ParamSpec{detail::Param<P>::kind, detail::Param<P>::key(params), detail::Param<P>::ts}), ...);
  row.reply_ts = &ReplyType<Reply>::ts;
  row.body = [fn = std::move(fn), params = std::tuple<P...>(params...)](const Call& call) -> Answer {
    return detail::call_body(call, fn, params, std::index_sequence_for<P...>{});
  };
  return row;
}

// The answer of a command whose subsystem is not part of this build.
std::string not_available(std::string_view command);
inline CommandResult unavailable(std::string_view command) { return std::unexpected(Json(not_available(command))); }

// Runs one row for an invocation: on the main thread at once, or as a task that owns the
// invocation. Exactly one reply, also when the body throws; none when the body holds it.
void run_command(const CommandRow& row, const App& app, Invoke& invoke);

// The rows by name. Names are unique; a second row of one name is a programming error.
class CommandTable {
 public:
  CommandTable() = default;
  explicit CommandTable(std::vector<CommandRow> rows);
  void add(std::vector<CommandRow> rows);
  // The row with exactly this name (byte for byte), or nullptr.
  const CommandRow* find(std::string_view name) const;
  const std::vector<CommandRow>& rows() const { return rows_; }

 private:
  std::vector<CommandRow> rows_;
  std::unordered_map<std::string, size_t> index_;
};

// The framework's own operations ("plugin:app|version", "plugin:dialog|open", ...).
std::vector<CommandRow> framework_operations();

}  // namespace framework
