/*
 * Tests ScriptQueue, which gathers pushed scripts into batches. start(now) hands out everything
 * queued as one concatenated string, and no other batch starts until finished() is called. A batch
 * starts no sooner than one frame interval (the constructor's argument) after the previous start,
 * but starts at once after a quiet spell. due(now) gives the time a waiting batch may start.
 * after(job) either returns the job to run now or holds it until the scripts pushed before it have
 * run, and finished() then returns it.
 */
#include "lib/script_queue.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace anvil {
namespace {

using namespace std::chrono_literals;
using Clock = ScriptQueue::Clock;

const Clock::time_point t0{};

TEST(ScriptQueue, ScriptsThatArriveWhileOneRunsGoTogetherInOrder) {
  ScriptQueue q{16ms};
  q.push("a;");
  EXPECT_EQ(q.start(t0), "a;");
  q.push("b;");
  q.push("c;");
  EXPECT_EQ(q.start(t0 + 40ms), std::nullopt) << "one batch at a time";
  EXPECT_EQ(q.due(t0 + 40ms), std::nullopt) << "only the running batch's end lets them go";
  q.finished();
  EXPECT_EQ(q.start(t0 + 40ms), "b;c;");
  q.finished();
  EXPECT_EQ(q.start(t0 + 80ms), std::nullopt) << "nothing waits";
}

TEST(ScriptQueue, AtMostOneBatchAFrameAndAtOnceAfterAQuietOne) {
  ScriptQueue q{16ms};
  q.push("a;");
  EXPECT_EQ(q.start(t0), "a;");
  q.finished();
  q.push("b;");
  EXPECT_EQ(q.start(t0 + 5ms), std::nullopt);
  // b arrived 5 ms after a batch started at t0, so it waits for the 16 ms frame.
  EXPECT_EQ(q.due(t0 + 5ms), t0 + 16ms);
  q.push("c;");
  EXPECT_EQ(q.start(t0 + 16ms), "b;c;");
  q.finished();
  q.push("d;");
  EXPECT_EQ(q.due(t0 + 100ms), std::nullopt);
  EXPECT_EQ(q.start(t0 + 100ms), "d;");
}

TEST(ScriptQueue, AnAnswerWaitsForTheScriptsHandedOverBeforeItAndNoOthers) {
  ScriptQueue q{16ms};
  std::vector<std::string> ran;
  auto job = [&](std::string name) { return [&ran, name] { ran.push_back(name); }; };
  // Nothing outstanding: the answer goes at once.
  auto now = q.after(job("first answer"));
  ASSERT_TRUE(now.has_value());
  (*now)();

  q.push("delta 1;");
  EXPECT_EQ(q.start(t0), "delta 1;");
  q.push("delta 2;");
  EXPECT_EQ(q.after(job("answer")), std::nullopt);
  q.push("delta 3;");
  EXPECT_EQ(q.after(job("later answer")), std::nullopt);
  // The running batch held only delta 1: the answer still waits for delta 2.
  EXPECT_TRUE(q.finished().empty());
  EXPECT_EQ(q.start(t0 + 16ms), "delta 2;delta 3;");
  for (auto &j : q.finished())
    j();
  EXPECT_EQ(ran, (std::vector<std::string>{"first answer", "answer", "later answer"}));
}

} // namespace
} // namespace anvil
