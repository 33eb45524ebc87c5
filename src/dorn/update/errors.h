#pragma once
// Update failures travel as chains of messages (outermost first, joined by ": "); the code that knows
// what went wrong marks the chain with a `Tagged` marker, and `update_error_from` turns the chain into
// the one record the flash run shows.
#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dorn/core/half.h"

namespace dorn::update {

using Half = dorn::core::Half;

// "left" / "right", as used inside messages.
[[nodiscard]] std::string_view half_text(Half half);
// "Left" / "Right".
[[nodiscard]] std::string_view half_debug(Half half);

struct UpdateErrorKind {
  enum class Tag : uint8_t {
    Bundle,
    NoBootloader,
    AccessDenied,
    LowBattery,
    RadioLinkDown,
    Downgrade,
    Rejected,
    HalfGone,
    Reverted,
    NotReverted,
    NotConfirmed,
    NotBackOnUsb,
    Cancelled,
    Other,
  };
  Tag tag = Tag::Other;
  std::vector<Half> halves;  // NotReverted and NotConfirmed only

  bool operator==(const UpdateErrorKind&) const = default;
};

[[nodiscard]] std::string_view kind_name(UpdateErrorKind::Tag tag);
// The name, and for the kinds with halves "NotReverted { halves: [Left, Right] }".
[[nodiscard]] std::string kind_debug(const UpdateErrorKind& kind);

struct ErrorNode;
// An error value: the outermost node of its chain. Immutable, cheap to copy.
using ErrorChain = std::shared_ptr<const ErrorNode>;

struct Tagged {
  std::optional<UpdateErrorKind> kind;
  std::optional<Half> half;
  ErrorChain inner;
};

struct ErrorNode {
  // A message node has `message` and maybe a cause; a marker node has `tag` and no cause.
  std::string message;
  ErrorChain cause;
  std::optional<Tagged> tag;
  // The error value the message was made from, kept for a step that acts on one kind of failure.
  std::any source;
};

// The messages from the outermost node inward, joined by ": ". A marker reads as its inner chain.
[[nodiscard]] std::string full_text(const ErrorChain& chain);

[[nodiscard]] ErrorChain error_from_message(std::string message);
// `context` over `error`.
[[nodiscard]] ErrorChain context_error_static(ErrorChain error, std::string_view context);
// `context` over a system error whose message is the system's text.
[[nodiscard]] ErrorChain context_error(std::string context, const base::IoError& error);
[[nodiscard]] ErrorChain tagged_error(Tagged marker);

// A message node made from an error value (its `text()`), which stays findable with `find_error`.
template <class E>
[[nodiscard]] ErrorChain error_from_value(E error) {
  std::string text = error.text();
  return std::make_shared<const ErrorNode>(ErrorNode{std::move(text), nullptr, std::nullopt, std::move(error)});
}
// `context` over an error value.
template <class E>
[[nodiscard]] ErrorChain context_over_value(E error, std::string_view context) {
  return context_error_static(error_from_value(std::move(error)), context);
}

// The first error value of type E in the chain for which `matches` holds, outermost first, looking
// inside every marker.
template <class E, class Pred>
[[nodiscard]] const E* find_error(const ErrorChain& chain, const Pred& matches) {
  for (const ErrorNode* node = chain.get(); node;) {
    if (node->tag) return find_error<E>(node->tag->inner, matches);  // a marker has no cause of its own
    if (const E* e = std::any_cast<E>(&node->source); e && matches(*e)) return e;
    node = node->cause.get();
  }
  return nullptr;
}
// The first error value of type E in the chain.
template <class E>
[[nodiscard]] const E* find_error(const ErrorChain& chain) {
  return find_error<E>(chain, [](const E&) { return true; });
}

// "Tagged { kind: Some(Bundle), half: None, inner: \"…\" }".
[[nodiscard]] std::string tagged_debug(const Tagged& marker);

struct UpdateError {
  UpdateErrorKind kind;
  std::optional<Half> half;
  std::string message;

  // The display form is the message alone.
  const std::string& text() const { return message; }
  // "UpdateError { kind: Other, half: None, message: \"…\" }".
  [[nodiscard]] std::string debug() const;
};

// Walking inward (a marker's inner chain before what follows it), the first marker with a kind gives
// the kind (Other when none has one) and the first marker with a half gives the half, each on its own.
[[nodiscard]] UpdateError update_error_from(const ErrorChain& chain);

}  // namespace dorn::update
