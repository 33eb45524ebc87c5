/*
 * Applies niri event-stream lines to a NiriWindows state. Each line is parsed as JSON and its
 * members are sorted, so the first member names the event. Four window events then update the
 * window list and the focus id. The helpers accept window ids only as non-negative integers, read
 * the is_focused flag, and add or update a window by id, so the list keeps unique ids in the order
 * they were first seen. focused_app looks the focus id up in that list.
 */
#include "cvn/appwatch/niri_events.h"

#include <algorithm>

#include "base/json_value.h"

namespace cvn::appwatch {

namespace {

using NiriJson = base::json::Value;

// A window id counts only as a non-negative integer.
std::optional<uint64_t> niri_id(const NiriJson* v) {
  if (!v) return std::nullopt;
  if (v->kind == NiriJson::Kind::Uint) return v->uint_value;
  // A signed value is accepted only when it is zero or more: Int -1 gives nullopt, while Int 5
  // gives 5.
  if (v->kind == NiriJson::Kind::Int && v->int_value >= 0) return static_cast<uint64_t>(v->int_value);
  return std::nullopt;
}

bool niri_focused_flag(const NiriJson& window) {
  const NiriJson* f = window.member("is_focused");
  return f && f->kind == NiriJson::Kind::Bool && f->boolean;
}

void add_niri_window(NiriWindows& state, const NiriJson& window) {
  if (window.kind != NiriJson::Kind::Object) return;
  auto id = niri_id(window.member("id"));
  if (!id) return;
  const NiriJson* app = window.member("app_id");
  // A missing or non-string app_id is stored as an empty string.
  std::string app_id = app && app->kind == NiriJson::Kind::String ? app->string : std::string();
  // A listed id keeps its place and only its app_id is replaced; a new id is appended, which keeps
  // the ids unique.
  auto known = std::ranges::find(state.windows, *id, &NiriWindow::id);
  if (known != state.windows.end()) known->app_id = std::move(app_id);
  else state.windows.push_back({*id, std::move(app_id)});
}

}  // namespace

std::optional<std::string> NiriWindows::focused_app() const {
  if (!focused) return std::nullopt;
  auto it = std::ranges::find(windows, *focused, &NiriWindow::id);
  if (it == windows.end()) return std::nullopt;
  return it->app_id;
}

bool apply_niri_line(NiriWindows& state, std::string_view line) {
  // The line feed is stripped first, then the CR, so "{...}\r\n" becomes "{...}".
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto parsed = base::json::parse(line);
  if (!parsed) return false;
  NiriJson& top = *parsed;
  // Members in byte order of their keys, a repeated key keeping its last value.
  base::json::sort_members(top);
  // An empty object "{}" gives false and leaves the state unchanged.
  if (top.kind != NiriJson::Kind::Object || top.members.empty()) return false;
  const auto& [name, event] = top.members.front();
  if (event.kind != NiriJson::Kind::Object) return false;

  if (name == "WindowsChanged") {
    const NiriJson* list = event.member("windows");
    if (!list || list->kind != NiriJson::Kind::Array) return false;
    // Both are cleared only after the list is known to be an array, so a malformed WindowsChanged
    // changes nothing.
    state.focused.reset();
    state.windows.clear();
    for (const NiriJson& window : list->items) {
      add_niri_window(state, window);
      // When several windows are flagged, the last flagged one becomes the focus; when none is,
      // the focus stays empty.
      if (window.kind == NiriJson::Kind::Object && niri_focused_flag(window)) state.focused = niri_id(window.member("id"));
    }
    return true;
  }
  if (name == "WindowOpenedOrChanged") {
    const NiriJson* window = event.member("window");
    if (!window) return false;
    add_niri_window(state, *window);
    // A window whose flag is false does not clear a focus held by another window.
    if (window->kind == NiriJson::Kind::Object && niri_focused_flag(*window)) state.focused = niri_id(window->member("id"));
    return true;
  }
  if (name == "WindowClosed") {
    auto id = niri_id(event.member("id"));
    if (!id) return false;
    std::erase_if(state.windows, [&](const NiriWindow& w) { return w.id == *id; });
    // Closing a window that does not have the focus leaves the focus as it was.
    if (state.focused == id) state.focused.reset();
    return true;
  }
  if (name == "WindowFocusChanged") {
    // A null or missing id gives nullopt, which clears the focus, and the line still counts as
    // applied.
    state.focused = niri_id(event.member("id"));
    return true;
  }
  return false;
}

}  // namespace cvn::appwatch
