#include "executor.h"

#include <algorithm>
#include <system_error>

#include "lib/thread.h"

namespace anvil {

TaskPool::~TaskPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  ended_.wait(lock, [this] { return threads_.empty(); });
  auto finished = std::move(finished_);
  lock.unlock();
  for (auto &t : finished)
    t.join();
}

void TaskPool::spawn(std::function<void()> task) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    finished.swap(finished_);
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size()) {
      wake_.notify_one();
    } else {
      // Started under the lock, so that the worker finds its own handle in threads_.
      const std::uint64_t id = next_id_++;
      auto thread = start_thread("task-pool", [this, id] { worker(id); });
      if (!thread) {
        // No thread for it: the task is not left queued to run later behind the caller's back.
        queue_.pop_back();
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), thread.error());
      }
      threads_.emplace(id, std::move(*thread));
    }
  }
  // Threads that ended are joined outside the lock (they have returned, or are about to).
  for (auto &t : finished)
    t.join();
}

std::size_t TaskPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void TaskPool::worker(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    const bool woken = wake_.wait_for(lock, options_.idle_limit, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) {
      if (stopping_ || (!woken && threads_.size() > options_.keep_idle))
        break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr; // what the task held goes before the thread waits again
    lock.lock();
  }
  auto self = threads_.find(id);
  finished_.push_back(std::move(self->second));
  threads_.erase(self);
  ended_.notify_all();
}

BlockingPool::BlockingPool(std::size_t threads) {
  for (std::size_t i = 0; i < threads; ++i) {
    // A pool that could start fewer threads still works, with fewer; one with none
    // would never run a job.
    auto thread = start_thread("blocking-pool", [this] { worker(); });
    if (!thread) {
      if (threads_.empty())
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), thread.error());
      break;
    }
    threads_.push_back(std::move(*thread));
  }
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto &t : threads_)
    t.join();
}

void BlockingPool::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty())
      return;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

TaskPool &task_pool() {
  static TaskPool pool;
  return pool;
}

BlockingPool &blocking_pool() {
  static BlockingPool pool(std::max(2u, std::thread::hardware_concurrency()));
  return pool;
}

} // namespace anvil
