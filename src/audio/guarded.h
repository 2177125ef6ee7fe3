// A value behind a lock that remembers a failed holder.
//
// If the function given to `with` throws while it holds the lock, the lock is marked
// poisoned and the exception goes on; every later `with` finds it poisoned and runs
// nothing. Callers report the poisoned case with their own text.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace anvil::audio {

template <class T> class Guarded {
public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded &) = delete;
  Guarded &operator=(const Guarded &) = delete;

  // Runs fn(T&) under the lock. Answers false (void fn) or nullopt when poisoned.
  template <class Fn> auto with(Fn &&fn) {
    using R = std::invoke_result_t<Fn, T &>;
    std::lock_guard lock(mutex_);
    if constexpr (std::is_void_v<R>) {
      if (poisoned_)
        return false;
      run(fn);
      return true;
    } else {
      if (poisoned_)
        return std::optional<R>{};
      return std::optional<R>{run(fn)};
    }
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

private:
  // Marks the lock poisoned when fn leaves by an exception: only a normal return
  // disarms it.
  struct PoisonUnlessDone {
    bool &poisoned;
    bool done = false;
    ~PoisonUnlessDone() {
      if (!done)
        poisoned = true;
    }
  };

  template <class Fn> decltype(auto) run(Fn &fn) {
    PoisonUnlessDone guard{poisoned_};
    if constexpr (std::is_void_v<std::invoke_result_t<Fn, T &>>) {
      fn(value_);
      guard.done = true;
    } else {
      decltype(auto) result = fn(value_);
      guard.done = true;
      return result;
    }
  }

  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

} // namespace anvil::audio
