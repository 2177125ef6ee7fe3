// One window per data directory: the lock, the request to show, and what happens
// when the first instance is gone or does not answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "lib/single_instance.h"
#include "lib/unique_fd.h"

namespace anvil {
namespace {

class SingleInstanceTest : public testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/anvil-instance-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(SingleInstanceTest, SecondStartAsksTheFirstToShowItself) {
  auto first = SingleInstance::claim(dir_);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->is_first());
  ASSERT_GE(first->listen_fd(), 0);
  EXPECT_FALSE(first->take_requests()); // nobody asked yet

  auto second = SingleInstance::claim(dir_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->is_first());
  auto asked = std::async(std::launch::async, [&] { return second->ask_to_show(); });
  bool shown = false;
  for (int i = 0; i < 200 && !shown; ++i) {
    shown = first->take_requests();
    if (!shown)
      ::usleep(10'000);
  }
  EXPECT_TRUE(shown);
  auto answer = asked.get();
  EXPECT_TRUE(answer) << answer.error();
}

TEST_F(SingleInstanceTest, AfterTheFirstEndsTheNextStartIsFirst) {
  {
    auto first = SingleInstance::claim(dir_);
    ASSERT_TRUE(first && first->is_first());
  } // lock released; the socket file stays behind, as after a crash
  ASSERT_TRUE(std::filesystem::exists(dir_ / "instance.sock"));
  auto next = SingleInstance::claim(dir_);
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(next->is_first());
  EXPECT_GE(next->listen_fd(), 0);
}

TEST_F(SingleInstanceTest, AFirstThatDoesNotAnswerIsReported) {
  // Someone holds the lock but listens nowhere.
  UniqueFd lock(::open((dir_ / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  auto second = SingleInstance::claim(dir_);
  ASSERT_TRUE(second) << second.error();
  ASSERT_FALSE(second->is_first());
  auto answer = second->ask_to_show(std::chrono::milliseconds(200));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Bastion Anvil is already running, and its window could not be asked to show itself");
}

TEST_F(SingleInstanceTest, UnusableFolderIsAnError) {
  auto claimed = SingleInstance::claim(dir_ / "missing");
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error(),
            "Could not open " + (dir_ / "missing" / "instance.lock").string() + ": No such file or directory");
}

} // namespace
} // namespace anvil
