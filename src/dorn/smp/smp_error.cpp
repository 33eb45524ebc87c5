/*
 * Turns the SMP layer's errors into text. Each SmpError case whose text() is not inline gets its
 * user-facing sentence here, built with fmt::format from the case's fields. LinkError and SmpError
 * also get a debug() form: it visits the variant and writes the case name with its fields.
 * Strings, optionals and durations in the debug form go through base::debug, and lists go through
 * a local helper. The visits carry one lambda per case: three for LinkError and seventeen for
 * SmpError, so a case added to either variant needs a matching branch here.
 */
#include "dorn/smp/smp_error.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/format.h"
#include "base/overload.h"

namespace dorn::smp {
namespace {

using base::Overload;

// A duration as a number of seconds and the letter s ("15s", "0.5s").
std::string seconds(std::chrono::nanoseconds d) {
  // The cast to a double count of seconds keeps fractions, so 500 ms becomes 0.5, and fmt's
  // shortest form prints 15000 ms as 15 rather than 15.0.
  return fmt::format("{}s", std::chrono::duration<double>(d).count());
}

// Writes a list of strings as brackets around the items' debug forms. An empty list gives "[]",
// and two items a and b give "[" + debug(a) + ", " + debug(b) + "]".
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    // The separator goes in front of every item but the first, so the list never ends with a
    // dangling ", ".
    if (i) out += ", ";
    out += base::debug(items[i]);
  }
  return out + "]";
}

}  // namespace

std::string LinkError::debug() const {
  return std::visit(Overload{
                        [](const Io& e) { return fmt::format("Io({})", base::debug(e.message)); },
                        [](const Closed&) { return std::string("Closed"); },
                        [](const Timeout&) { return std::string("Timeout"); },
                    },
                    value);
}

std::string SmpError::NoBoard::text() const {
  std::string s = "no bonded Norvik board to talk to";
  // The query is optional: with "left" the text ends "matching left", and without one the sentence
  // stops after "talk to".
  if (query) s += fmt::format(" matching {}", *query);
  return s;
}

std::string SmpError::Ambiguous::text() const {
  // The labels are joined with ", ". An empty list would leave the text ending in ": ".
  return fmt::format("more than one board matches: {}", fmt::join(labels, ", "));
}

// The 8 here is the same header size as kHeaderSize.
std::string SmpError::ShortHeader::text() const { return fmt::format("a header needs 8 bytes, got {}", got); }
std::string SmpError::BadOp::text() const { return fmt::format("{} is not an SMP op", op); }

std::string SmpError::PayloadTooLong::text() const {
  // The header's length field is 16 bits, so any payload above 65535 bytes gets this error.
  return fmt::format("a payload of {} bytes will not fit the 16-bit length field", len);
}

std::string SmpError::MtuTooSmall::text() const { return fmt::format("an MTU of {} cannot carry anything", mtu); }

std::string SmpError::ChunkTooSmall::text() const {
  return fmt::format("{} bytes per request leaves no room for image data", request_limit);
}

std::string SmpError::Mismatch::text() const {
  // The reply's pair comes first in the text, then the expected one, while the fields are declared
  // expected then got.
  return fmt::format("the reply is for group {}, command {}, expected group {}, command {}", got.group, got.command,
                     expected.group, expected.command);
}

// The duration is nanoseconds and goes through the seconds helper, so a 15000 ms timeout reads "no
// reply within 15s".
std::string SmpError::Timeout::text() const { return fmt::format("no reply within {}", seconds(after)); }
std::string SmpError::Cbor::text() const { return fmt::format("bad CBOR from the board: {}", message); }

std::string SmpError::Remote::text() const {
  return fmt::format("the board refused: {} (group {}, rc {})", meaning, group, rc);
}

std::string SmpError::BadOffset::text() const {
  return fmt::format("the board asked for offset {} of a {}-byte image", off, total);
}

std::string SmpError::Stalled::text() const {
  return fmt::format("the board stopped taking the image at offset {}", offset);
}

std::string SmpError::ImageTooLarge::text() const {
  return fmt::format("an image of {} bytes is too large to announce", size);
}

std::string SmpError::debug() const {
  // Writes a group and command pair as "(group, command)" for the Mismatch branch, which is why
  // that lambda captures by reference.
  auto command = [](const SmpCommand& c) { return fmt::format("({}, {})", c.group, c.command); };
  return std::visit(
      Overload{
          [](const Transport& e) { return fmt::format("Transport({})", e.error.debug()); },
          [](const NoBoard& e) { return fmt::format("NoBoard({})", base::debug(e.query)); },
          [](const Ambiguous& e) { return fmt::format("Ambiguous({})", debug_list(e.labels)); },
          [](const ShortHeader& e) { return fmt::format("ShortHeader({})", e.got); },
          [](const BadOp& e) { return fmt::format("BadOp({})", e.op); },
          [](const PayloadTooLong& e) { return fmt::format("PayloadTooLong({})", e.len); },
          [](const MtuTooSmall& e) { return fmt::format("MtuTooSmall({})", e.mtu); },
          [](const ChunkTooSmall& e) { return fmt::format("ChunkTooSmall({})", e.request_limit); },
          [&](const Mismatch& e) {
            // The doubled braces are fmt's escape for literal braces, giving for example "Mismatch
            // { expected: (1, 1), got: (1, 2) }".
            return fmt::format("Mismatch {{ expected: {}, got: {} }}", command(e.expected), command(e.got));
          },
          [](const Timeout& e) { return fmt::format("Timeout({})", base::debug(e.after)); },
          [](const Cbor& e) { return fmt::format("Cbor({})", base::debug(e.message)); },
          [](const Malformed& e) { return fmt::format("Malformed({})", base::debug(e.message)); },
          [](const Remote& e) {
            // The meaning goes through base::debug while group and rc are printed as plain
            // numbers.
            return fmt::format("Remote {{ group: {}, meaning: {}, rc: {} }}", e.group, base::debug(e.meaning), e.rc);
          },
          [](const BadOffset& e) { return fmt::format("BadOffset {{ off: {}, total: {} }}", e.off, e.total); },
          [](const Stalled& e) { return fmt::format("Stalled({})", e.offset); },
          [](const ImageTooLarge& e) { return fmt::format("ImageTooLarge({})", e.size); },
          [](const EmptyImage&) { return std::string("EmptyImage"); },
      },
      value);
}

}  // namespace dorn::smp
