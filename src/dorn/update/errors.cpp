/*
 * Builds ErrorChain nodes and reads them back as debug strings, as full text and as the
 * UpdateError the flash run shows. Message nodes link through cause, and for a marker node the
 * walk follows its Tagged inner chain instead. full_text and take_markers both walk this shape:
 * the first collects the messages, the second the first kind and the first half. update_error_from
 * joins the two results.
 */
#include "dorn/update/errors.h"

#include <fmt/format.h>

#include "base/format.h"

namespace dorn::update {

// Any value other than Left reads as right.
std::string_view half_text(Half half) { return half == Half::Left ? "left" : "right"; }
std::string_view half_debug(Half half) { return half == Half::Left ? "Left" : "Right"; }

std::string_view kind_name(UpdateErrorKind::Tag tag) {
  using T = UpdateErrorKind::Tag;
  switch (tag) {
    case T::Bundle: return "Bundle";
    case T::NoBootloader: return "NoBootloader";
    case T::AccessDenied: return "AccessDenied";
    case T::LowBattery: return "LowBattery";
    case T::RadioLinkDown: return "RadioLinkDown";
    case T::Downgrade: return "Downgrade";
    case T::Rejected: return "Rejected";
    case T::HalfGone: return "HalfGone";
    case T::Reverted: return "Reverted";
    case T::NotReverted: return "NotReverted";
    case T::NotConfirmed: return "NotConfirmed";
    case T::NotBackOnUsb: return "NotBackOnUsb";
    case T::Cancelled: return "Cancelled";
    case T::Other: return "Other";
  }
  // Reached only for a value outside the enumerators.
  return "Other";
}

namespace {

std::string halves_debug(const std::vector<Half>& halves) {
  std::string out = "[";
  for (size_t i = 0; i < halves.size(); ++i) {
    if (i) out += ", ";
    out += half_debug(halves[i]);
  }
  return out + "]";
}

std::string optional_half_debug(const std::optional<Half>& half) {
  return half ? fmt::format("Some({})", half_debug(*half)) : "None";
}

void take_markers(const ErrorChain& chain, std::optional<UpdateErrorKind>& kind, std::optional<Half>& half) {
  // Outer markers win, and kind and half are filled independently: an outer marker with only half
  // Right over an inner one with only kind RadioLinkDown gives both.
  for (const ErrorNode* node = chain.get(); node;) {
    if (node->tag) {
      if (!kind && node->tag->kind) kind = node->tag->kind;
      if (!half && node->tag->half) half = node->tag->half;
      node = node->tag->inner.get();
    } else {
      node = node->cause.get();
    }
  }
}

}  // namespace

std::string kind_debug(const UpdateErrorKind& kind) {
  using T = UpdateErrorKind::Tag;
  if (kind.tag == T::NotReverted || kind.tag == T::NotConfirmed)
    return fmt::format("{} {{ halves: {} }}", kind_name(kind.tag), halves_debug(kind.halves));
  return std::string(kind_name(kind.tag));
}

std::string full_text(const ErrorChain& chain) {
  std::string out;
  for (const ErrorNode* node = chain.get(); node;) {
    if (node->tag) {
      node = node->tag->inner.get();
      continue;
    }
    // Markers add no text, so the context "Flash failed" over a marker over "timeout" reads "Flash
    // failed: timeout".
    if (!out.empty()) out += ": ";
    out += node->message;
    node = node->cause.get();
  }
  return out;
}

ErrorChain error_from_message(std::string message) {
  return std::make_shared<const ErrorNode>(ErrorNode{std::move(message), nullptr, std::nullopt, {}});
}

ErrorChain context_error_static(ErrorChain error, std::string_view context) {
  return std::make_shared<const ErrorNode>(ErrorNode{std::string(context), std::move(error), std::nullopt, {}});
}

ErrorChain context_error(std::string context, const base::IoError& error) {
  // The system error's text is kept only as a message, with no source value stored, so find_error
  // cannot recover the IoError.
  return std::make_shared<const ErrorNode>(
      ErrorNode{std::move(context), error_from_message(error.text()), std::nullopt, {}});
}

ErrorChain tagged_error(Tagged marker) {
  return std::make_shared<const ErrorNode>(ErrorNode{{}, nullptr, std::move(marker), {}});
}

std::string tagged_debug(const Tagged& marker) {
  return fmt::format("Tagged {{ kind: {}, half: {}, inner: {} }}",
                     marker.kind ? fmt::format("Some({})", kind_debug(*marker.kind)) : "None",
                     optional_half_debug(marker.half), base::debug(full_text(marker.inner)));
}

std::string UpdateError::debug() const {
  return fmt::format("UpdateError {{ kind: {}, half: {}, message: {} }}", kind_debug(kind),
                     optional_half_debug(half), base::debug(message));
}

UpdateError update_error_from(const ErrorChain& chain) {
  std::optional<UpdateErrorKind> kind;
  std::optional<Half> half;
  take_markers(chain, kind, half);
  // With no kind on any marker, the kind is Other with no halves.
  return UpdateError{kind.value_or(UpdateErrorKind{}), half, full_text(chain)};
}

}  // namespace dorn::update
