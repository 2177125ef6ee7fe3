#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>

#include "lib/executor.h"

namespace anvil {
namespace {

using namespace std::chrono_literals;

TEST(TaskPool, ASlowTaskNeverHoldsBackAnother) {
  TaskPool pool;
  std::latch release_slow(1);
  std::atomic<bool> fast_done = false;
  // Several slow tasks hold their threads until the fast one has finished.
  for (int i = 0; i < 4; ++i)
    pool.spawn([&] { release_slow.wait(); });
  pool.spawn([&] {
    fast_done = true;
    release_slow.count_down();
  });
  // If the fast task waited behind the slow ones this would deadlock; the pool's
  // destructor joins, so finishing the test proves every task ran.
  release_slow.wait();
  EXPECT_TRUE(fast_done);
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
