#pragma once
// TRY(expr): evaluates a std::expected; on error returns it from the enclosing function, otherwise
// yields the value. Relies on the GNU statement-expression extension (g++ and clang both have it).

#include <expected>
#include <utility>

#define TRY(expr)                                                  \
  ({                                                               \
    auto _try_result = (expr);                                     \
    if (!_try_result) return std::unexpected(std::move(_try_result).error()); \
    std::move(_try_result).value();                                \
  })

// For std::expected<void, E>.
#define TRY_VOID(expr)                                             \
  do {                                                             \
    auto _try_result = (expr);                                     \
    if (!_try_result) return std::unexpected(std::move(_try_result).error()); \
  } while (0)
