// The dispatch commands called through the registry as the bridge calls them, and a
// sink that keeps the dispatch-delta events a stream sends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "commands/all_commands.h"
#include "lib/registry.h"

namespace anvil::dispatch::test_calls {

inline const Registry &registry() {
  static const Registry r = [] {
    Registry made;
    register_all_commands(made);
    return made;
  }();
  return r;
}

// The answer with its error kind (PortBlocked and the like).
inline CommandAnswer ask(const char *name, const Json &args, EventSink *events = nullptr) {
  Context ctx;
  ctx.events = events;
  return registry().answer(name, args, ctx);
}

inline CommandResult call(const char *name, const Json &args) {
  Context ctx;
  return registry().call(name, args, ctx);
}

// Keeps dispatch-delta events; emit comes from the streams' threads.
struct Deltas final : EventSink {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Json> events;
  void emit(std::string_view event, const Json &payload) override {
    EXPECT_EQ(event, "dispatch-delta");
    std::lock_guard lock(mutex);
    events.push_back(payload);
    arrived.notify_all();
  }
  std::vector<Json> all() {
    std::lock_guard lock(mutex);
    return events;
  }
  bool wait_for_any(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, limit, [&] { return !events.empty(); });
  }
};

// The text of a stream's deltas, in order.
inline std::string joined_text(const std::vector<Json> &events) {
  std::string text;
  for (const auto &e : events)
    text += e["text"].get<std::string>();
  return text;
}

} // namespace anvil::dispatch::test_calls
