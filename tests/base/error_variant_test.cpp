#include "base/error_variant.h"

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/overload.h"

namespace {

struct DemoErrorCases {
  struct Closed {};
  struct Io { std::string message; };
  using Variant = std::variant<Closed, Io>;
};

struct DemoError : base::ErrorVariant<DemoErrorCases> {
  using ErrorVariant::ErrorVariant;
  std::string text() const {
    return std::visit(base::Overload{
                          [](const Closed&) { return std::string("closed"); },
                          [](const Io& e) { return "io: " + e.message; },
                      },
                      value);
  }
};

// Only the cases convert: the error is neither built from a string nor from another case struct.
static_assert(std::is_convertible_v<DemoError::Io, DemoError>);
static_assert(std::is_convertible_v<const DemoError::Closed&, DemoError>);
static_assert(!std::is_constructible_v<DemoError, std::string>);
static_assert(!std::is_constructible_v<DemoError, DemoErrorCases>);

// Through a function's return, the way the errors are made in the code.
DemoError closed() { return DemoError::Closed{}; }

TEST(ErrorVariant, KindAccessAndText) {
  struct Case {
    DemoError error;
    bool closed;
    std::string message;  // of the Io case
    std::string text;
  };
  const std::vector<Case> cases = {
      {closed(), true, "", "closed"},
      {DemoError::Io{"read failed"}, false, "read failed", "io: read failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.is<DemoError::Closed>(), c.closed);
    EXPECT_EQ(c.error.is<DemoError::Io>(), !c.closed);
    EXPECT_EQ(c.error.get<DemoError::Closed>() != nullptr, c.closed);
    const DemoError::Io* io = c.error.get<DemoError::Io>();
    EXPECT_EQ(io ? io->message : "", c.message);
    EXPECT_EQ(c.error.text(), c.text);
  }
}

}  // namespace
