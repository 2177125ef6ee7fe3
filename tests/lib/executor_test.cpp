#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "lib/executor.h"

namespace anvil {
namespace {

using namespace std::chrono_literals;

TEST(TaskPool, ASlowTaskNeverHoldsBackAnother) {
  TaskPool pool;
  std::latch release_slow(1);
  std::promise<void> fast_done;
  // Several slow tasks hold their threads; the fast one must still run meanwhile.
  for (int i = 0; i < 4; ++i)
    pool.spawn([&] { release_slow.wait(); });
  pool.spawn([&] { fast_done.set_value(); });
  auto status = fast_done.get_future().wait_for(10s);
  // Release the slow tasks either way, so that a fault fails the test instead of hanging it.
  release_slow.count_down();
  EXPECT_EQ(status, std::future_status::ready) << "the fast task waited behind the slow ones";
}

// A burst of slow calls gets a thread each; once the burst is over the idle threads
// end, down to the few kept, and the pool still serves the next call.
TEST(TaskPool, IdleThreadsEndAfterABurst) {
  TaskPool pool({.idle_limit = 50ms, .keep_idle = 2});
  constexpr int burst = 100;
  std::latch started(burst);
  std::latch release(1);
  for (int i = 0; i < burst; ++i)
    pool.spawn([&] {
      started.count_down();
      release.wait();
    });
  auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!started.try_wait() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(1ms);
  const bool all_ran_at_once = started.try_wait();
  const std::size_t busy = pool.threads();
  release.count_down(); // before any assertion, so that a fault fails the test instead of hanging it
  ASSERT_TRUE(all_ran_at_once) << "a task waited behind another";
  EXPECT_EQ(busy, static_cast<std::size_t>(burst));
  give_up = std::chrono::steady_clock::now() + 20s;
  while (pool.threads() > 2 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.threads(), 2u);

  std::promise<void> later;
  pool.spawn([&] { later.set_value(); });
  EXPECT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_LE(pool.threads(), 2u); // an idle thread took it
}

TEST(BlockingPool, ReturnsResultsAndExceptionsThroughFutures) {
  BlockingPool pool(2);
  auto value = pool.submit([] { return 41 + 1; });
  auto boom = pool.submit([]() -> int { throw std::runtime_error("x"); });
  EXPECT_EQ(value.get(), 42);
  EXPECT_THROW(boom.get(), std::runtime_error);
}

} // namespace
} // namespace anvil
