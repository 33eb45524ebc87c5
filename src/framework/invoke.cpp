/*
 * Carries one page call's single reply. Each Invoke owns a shared Slot that holds the responder
 * and an atomic answered flag. Every resolve and reject goes through send, where the flag's
 * exchange lets only the first answer reach the responder. A defaulted move takes the shared
 * pointer, so the moved-from object has no slot and answers nothing. parse_page_message turns the
 * page's message text into the command name and a JSON or byte payload.
 */
#include "framework/invoke.h"

#include <atomic>

#include <fmt/format.h>

namespace framework {

struct Invoke::Slot {
  Responder responder;
  std::atomic<bool> answered{false};
  std::string command;

  // Runs when the last Invoke holding the slot goes. If nothing answered, exchange claims the
  // flag, so a racing send cannot also answer, and the page gets a rejection naming the command.
  ~Slot() {
    // A handler that took the call but dropped it must not leave the page waiting.
    if (!answered.exchange(true) && responder) {
      responder(Response{false, base::json::dump_compact(Json(fmt::format("command {} finished without a reply", command)))});
    }
  }
};

Invoke::Invoke(std::string command, Payload payload, std::string window_label, Responder responder)
    : command_(std::move(command)),
      payload_(std::move(payload)),
      window_label_(std::move(window_label)),
      slot_(std::make_shared<Slot>()) {
  slot_->responder = std::move(responder);
  // The slot keeps its own copy of the name because its destructor cannot reach the Invoke's
  // fields.
  slot_->command = command_;
}

Invoke::Invoke(Invoke&&) noexcept = default;
Invoke& Invoke::operator=(Invoke&&) noexcept = default;
Invoke::~Invoke() = default;

void Invoke::send(Response response) {
  // exchange(true) tests and sets in one atomic step, so of two threads answering at once only one
  // passes. A moved-from Invoke (null slot) returns here.
  if (!slot_ || slot_->answered.exchange(true)) return;
  if (slot_->responder) slot_->responder(std::move(response));
}

void Invoke::resolve(std::string json_text) { send(Response{true, std::move(json_text)}); }

void Invoke::resolve_json(const Json& value) {
  send(Response{true, base::json::dump_compact(value)});
}

void Invoke::reject(std::string_view message) {
  send(Response{false, base::json::dump_compact(Json(std::string(message)))});
}

void Invoke::reject_json(std::string json_text) { send(Response{false, std::move(json_text)}); }

std::optional<PageMessage> parse_page_message(std::string_view text) {
  using base::json::Value;
  // The depth is two above the reader's default, leaving the usual depth for the arguments below
  // the message object and its "args" member. mark_too_deep marks deeper parts instead of failing
  // the whole parse.
  auto parsed = base::json::parse(
      text, base::json::ParseOptions{.max_depth = base::json::ParseOptions{}.max_depth + 2, .mark_too_deep = true});
  if (!parsed || parsed->kind != Value::Kind::Object) return std::nullopt;
  const Value* cmd = parsed->member("cmd");
  if (!cmd || cmd->kind != Value::Kind::String) return std::nullopt;
  PageMessage message{cmd->string, Value{}};
  const Value* bytes = parsed->member("bytes");
  // The loop is used instead of member() because the value must be reachable through a non-const
  // pointer to be moved out. It stops at the first "args" as written.
  Value* args = nullptr;  // the first "args", moved out below
  for (auto& [key, value] : parsed->members) {
    if (key == "args") {
      args = &value;
      break;
    }
  }
  // "bytes" wins over "args". Any item that is not an unsigned integer up to 255 becomes 0, so [1,
  // 300, "x"] gives the bytes 1, 0, 0.
  if (bytes && bytes->kind == Value::Kind::Array) {
    std::vector<std::uint8_t> data;
    data.reserve(bytes->items.size());
    for (const auto& b : bytes->items)
      data.push_back(b.kind == Value::Kind::Uint && b.uint_value <= 255 ? static_cast<std::uint8_t>(b.uint_value) : 0);
    message.payload = std::move(data);
  } else if (args) {
    message.payload = std::move(*args);
  } else {
    Value empty;
    empty.kind = Value::Kind::Object;
    message.payload = std::move(empty);
  }
  return message;
}

// A null slot means this object was moved from, and it counts as answered.
bool Invoke::answered() const { return !slot_ || slot_->answered.load(); }

}  // namespace framework
