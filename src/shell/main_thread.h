// Reaching the GTK main (window) thread from any thread: run_on_main is the one way
// the shell does it; on_main waits for a result through it.
#pragma once

#include <future>
#include <memory>
#include <utility>

#include <glib.h>

namespace anvil::shell {

// Runs job on the main thread: at once when called there, else from the main loop
// soon after. A job the loop never gets to (the process ends first) is destroyed
// without running.
template <class Job> void run_on_main(Job job) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Job *>(data))();
        return G_SOURCE_REMOVE;
      },
      new Job(std::move(job)), [](gpointer data) { delete static_cast<Job *>(data); });
}

// Runs fn on the main thread and waits for its result. The main thread never waits on
// another thread, so this cannot deadlock.
template <class Fn> auto on_main(Fn fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (g_main_context_is_owner(g_main_context_default()))
    return fn();
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto future = task->get_future();
  run_on_main([task] { (*task)(); });
  return future.get();
}

} // namespace anvil::shell
