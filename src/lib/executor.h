// The two pools commands run on.
//
// TaskPool: every task gets a thread of its own at once (idle threads are reused), so
// one slow command (an HTTP request may take 120 s) never holds back another; threads
// left idle end after a while.
// BlockingPool: a fixed set of threads for heavy work (hashing, transcription), so
// that such work cannot crowd out the quick tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace anvil {

class TaskPool {
public:
  struct Options {
    // Threads idle this long end, down to keep_idle of them: a burst of slow calls
    // (a hundred dispatches) leaves no hundred threads behind.
    std::chrono::milliseconds idle_limit{10'000};
    std::size_t keep_idle = 4;
  };

  TaskPool() : TaskPool(Options{}) {}
  explicit TaskPool(Options options) : options_(options) {}
  ~TaskPool();
  TaskPool(const TaskPool &) = delete;
  TaskPool &operator=(const TaskPool &) = delete;

  // Runs task on an idle thread or a new one; throws std::system_error, with the task
  // dropped, when no thread can be started (the bridge answers the call with it).
  void spawn(std::function<void()> task);

  // Threads alive now, busy or idle.
  std::size_t threads() const;

private:
  void worker(std::uint64_t id);

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> queue_;
  std::map<std::uint64_t, std::thread> threads_; // alive
  std::vector<std::thread> finished_;            // ended, to be joined
  std::uint64_t next_id_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

class BlockingPool {
public:
  explicit BlockingPool(std::size_t threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool &) = delete;
  BlockingPool &operator=(const BlockingPool &) = delete;

  // Runs fn on a pool thread; the future carries its result (or its exception).
  template <class Fn> auto submit(Fn fn) -> std::future<std::invoke_result_t<Fn>> {
    using R = std::invoke_result_t<Fn>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto future = task->get_future();
    enqueue([task] { (*task)(); });
    return future;
  }

private:
  void enqueue(std::function<void()> job);
  void worker();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

// The process-wide pools.
TaskPool &task_pool();
BlockingPool &blocking_pool();

} // namespace anvil
