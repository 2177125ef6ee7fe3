// Running work on the GTK main thread from any thread.
#pragma once

#include <future>
#include <utility>

#include <glib.h>

namespace anvil::shell {

// Runs fn on the main thread and waits for its result; runs it at once when called
// there already. The main thread never waits on a pool thread, so this cannot deadlock.
template <class Fn> auto on_main(Fn fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (g_main_context_is_owner(g_main_context_default()))
    return fn();
  std::packaged_task<R()> task(std::move(fn));
  auto future = task.get_future();
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        (*static_cast<std::packaged_task<R()> *>(data))();
        return G_SOURCE_REMOVE;
      },
      &task);
  return future.get();
}

} // namespace anvil::shell
