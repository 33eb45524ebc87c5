#pragma once
// One command call from the page and its single reply.
//
// The page calls `window.__CORVANE__.core.invoke(cmd, args)`; the framework hands
// the call to the application's invoke handler on the main thread as an
// `Invoke`. The handler either answers at once or moves the Invoke into a task
// and answers later from any thread. The first answer wins; later ones are
// dropped. An Invoke destroyed without an answer rejects the call with
// "command {} finished without a reply", so the page never waits forever.

#include <concepts>
#include <cstdint>
#include <type_traits>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_value.h"

namespace framework {

using Json = nlohmann::ordered_json;

// What reaches the page: a resolved value or a rejection, both as JSON text.
struct Response {
  bool ok = false;
  std::string json;  // compact JSON text of the value (ok) or of the error value

  friend bool operator==(const Response&, const Response&) = default;
};

// Carries a Response to the page. Called exactly once, from any thread.
using Responder = std::function<void(Response)>;

// The call's arguments: a JSON value (normally an object) as the base reader parsed it, with
// duplicate members kept so a record read refuses them, or raw bytes.
using Payload = std::variant<base::json::Value, std::vector<std::uint8_t>>;

// A payload from a JSON value built in code.
inline Payload json_payload(const Json& value) { return base::json::Value::from_json(value); }

// A page message, {"cmd": text, "args": value} or {"cmd": text, "bytes": [numbers]}, as the window
// reads it: one parse with the base reader, members kept as written (a record read refuses a
// duplicate), nesting limited so no page input can exhaust a stack. The arguments get the reader's
// usual depth below the message and its "args" member; a part nested deeper is marked, and reading
// the argument that holds it fails with the reader's "recursion limit exceeded".
struct PageMessage {
  std::string command;
  Payload payload;
};
// Nothing when the text is not such a message (not JSON, not an object, no text "cmd"). No "args"
// and no "bytes": an empty object.
std::optional<PageMessage> parse_page_message(std::string_view text);

class Invoke {
 public:
  // Builds an invocation; the framework does this for page calls, tests do it
  // with their own responder.
  Invoke(std::string command, Payload payload, std::string window_label, Responder responder);
  // A JSON value would convert to a byte payload on its own: build the payload with json_payload.
  template <class J>
    requires std::same_as<std::remove_cvref_t<J>, Json>
  Invoke(std::string command, J&& payload, std::string window_label, Responder responder) = delete;
  Invoke(Invoke&&) noexcept;
  Invoke& operator=(Invoke&&) noexcept;
  Invoke(const Invoke&) = delete;
  Invoke& operator=(const Invoke&) = delete;
  ~Invoke();

  const std::string& command() const { return command_; }
  const Payload& payload() const { return payload_; }
  // The JSON payload, or nullptr when the call carried raw bytes.
  const base::json::Value* args() const { return std::get_if<base::json::Value>(&payload_); }
  // Label of the window whose page made the call ("main").
  const std::string& window_label() const { return window_label_; }

  // Resolves the call with `json_text` (compact JSON; "null" for nothing).
  void resolve(std::string json_text);
  void resolve_json(const Json& value);
  // Rejects the call with `message` as a JSON string.
  void reject(std::string_view message);
  // Rejects the call with an arbitrary JSON error value.
  void reject_json(std::string json_text);

  // Whether an answer was sent already (by this object or a moved-from one).
  bool answered() const;

 private:
  struct Slot;
  void send(Response response);

  std::string command_;
  Payload payload_;
  std::string window_label_;
  std::shared_ptr<Slot> slot_;
};


}  // namespace framework
