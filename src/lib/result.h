// Errors are values: every fallible function answers std::expected<T, std::string>
// where the string is the exact message a caller may show.
#pragma once

#include <expected>
#include <string>

namespace anvil {

template <class T> using Expected = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

} // namespace anvil

// TRY(var, expr): evaluate an Expected, return its error early, else bind its value.
#define ANVIL_CONCAT_(a, b) a##b
#define ANVIL_CONCAT(a, b) ANVIL_CONCAT_(a, b)
#define TRY(var, expr)                                                                                                 \
  auto ANVIL_CONCAT(try_result_, __LINE__) = (expr);                                                                   \
  if (!ANVIL_CONCAT(try_result_, __LINE__))                                                                            \
    return std::unexpected(std::move(ANVIL_CONCAT(try_result_, __LINE__).error()));                                    \
  auto var = std::move(*ANVIL_CONCAT(try_result_, __LINE__))
// TRY_VOID(expr): for Status-returning expressions.
#define TRY_VOID(expr)                                                                                                 \
  do {                                                                                                                 \
    auto try_status_ = (expr);                                                                                         \
    if (!try_status_)                                                                                                  \
      return std::unexpected(std::move(try_status_.error()));                                                          \
  } while (0)
