#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>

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

TEST(BlockingPool, ReturnsResultsAndExceptionsThroughFutures) {
  BlockingPool pool(2);
  auto value = pool.submit([] { return 41 + 1; });
  auto boom = pool.submit([]() -> int { throw std::runtime_error("x"); });
  EXPECT_EQ(value.get(), 42);
  EXPECT_THROW(boom.get(), std::runtime_error);
}

} // namespace
} // namespace anvil
