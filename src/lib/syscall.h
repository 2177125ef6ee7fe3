// Calling the system: a call interrupted by a signal (EINTR) is made again, in this
// one place, instead of a loop at every call site.
//
// Thread safety: plain functions; callable from any thread.
#pragma once

#include <cerrno>
#include <type_traits>
#include <utility>

namespace anvil {

// Runs call() until it does not fail with EINTR and answers its last result; errno is
// the call's own when the result reports a failure.
template <class Call> auto retry_on_eintr(Call &&call) -> std::invoke_result_t<Call &> {
  for (;;) {
    auto result = call();
    if (!(result == -1 && errno == EINTR))
      return result;
  }
}

} // namespace anvil
