#include "base/error_variant.h"

#include <cstddef>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct DemoErrorCases {
  struct Closed {
    std::string text() const { return "closed"; }
  };
  struct Io {
    std::string message;
    std::string text() const;
  };
  using Variant = std::variant<Closed, Io>;
};

struct DemoError : base::ErrorVariant<DemoErrorCases> {
  using ErrorVariant::ErrorVariant;
};

std::string DemoError::Io::text() const { return "io: " + message; }

// An error with a case that carries another error, and a case whose text reads several fields.
struct OuterErrorCases {
  struct Inner {
    DemoError error;
    std::string text() const { return "inner " + error.text(); }
  };
  struct Short {
    size_t need, got;
    std::string text() const { return "needs " + std::to_string(need) + " bytes, got " + std::to_string(got); }
  };
  using Variant = std::variant<Inner, Short>;
};

struct OuterError : base::ErrorVariant<OuterErrorCases> {
  using ErrorVariant::ErrorVariant;
};

// Only the cases convert: the error is neither built from a string nor from another case struct.
static_assert(std::is_convertible_v<DemoError::Io, DemoError>);
static_assert(std::is_convertible_v<const DemoError::Closed&, DemoError>);
static_assert(!std::is_constructible_v<DemoError, std::string>);
static_assert(!std::is_constructible_v<DemoError, DemoErrorCases>);
static_assert(!std::is_constructible_v<OuterError, DemoError::Closed>);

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

// The holder's text is the held case's own, to the letter, also when a case carries another error.
TEST(ErrorVariant, TextIsTheHeldCasesText) {
  struct Case {
    OuterError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {OuterError::Inner{DemoError::Closed{}}, "inner closed"},
      {OuterError::Inner{DemoError::Io{""}}, "inner io: "},
      {OuterError::Inner{DemoError::Io{"disk full"}}, "inner io: disk full"},
      {OuterError::Short{8, 3}, "needs 8 bytes, got 3"},
      {OuterError::Short{0, 0}, "needs 0 bytes, got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.text(), c.text);
    std::visit([&](const auto& held) { EXPECT_EQ(held.text(), c.text); }, c.error.value);
  }
}

}  // namespace
