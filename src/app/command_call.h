#pragma once
// One running command: its parameters are read from here, in the order the command declares them.
//
// Every failure is the text the interface receives:
//   invalid args `{key}` for command `{command}`: {cause}
// with the cause "command {} missing required key {}", the bytes-payload text, or the JSON reader's
// "invalid type: ..., expected ..." / "invalid value: ..." / "unknown variant ..." texts.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/json.h"
#include "framework/app.h"
#include "framework/invoke.h"

namespace corvane {

class Call {
 public:
  Call(const framework::App& app, const framework::Invoke& invoke) : app_(app), invoke_(invoke) {}

  const std::string& command() const { return invoke_.command(); }
  // The application handle (the invoking webview's application); cannot fail.
  const framework::App& app() const { return app_; }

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

 private:
  // The member for `key`; nullptr when it is missing and `optional`.
  std::expected<const base::json::Json*, std::string> lookup(std::string_view key, bool optional) const;
  std::string wrap(std::string_view key, std::string_view cause) const;

  template <class T>
  std::expected<T, std::string> convert(std::string_view key, const base::json::Json& value) const {
    auto v = base::json::from_value<T>(base::json::Value::from_json(value));
    if (!v) return std::unexpected(wrap(key, v.error().text()));
    return std::move(*v);
  }

  const framework::App& app_;
  const framework::Invoke& invoke_;
  mutable bool reply_held_ = false;
};

}  // namespace corvane
