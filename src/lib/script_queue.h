// The order and pace of the scripts the back end runs in the page (its events): the shell
// evaluates them one batch at a time, at most one batch a frame, and a command's answer
// waits for the scripts handed over before it. Each evaluation costs a message each way
// between the processes and a compile in the page, so six streams' text (a few hundred
// events a second) reaches the page in one go a frame, not one by one; a script after a
// quiet frame goes at once.
//
// Thread safety: none; the shell uses it on the window thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace anvil {

class ScriptQueue {
public:
  using Clock = std::chrono::steady_clock;
  using Job = std::function<void()>;

  explicit ScriptQueue(Clock::duration interval) : interval_(interval) {}

  // Hands over a script: a statement that stands alone (event scripts are).
  void push(std::string script);

  // All the waiting scripts as one, to evaluate now; nothing while a batch runs, when none
  // waits, or when the last batch started less than the interval before `now`.
  std::optional<std::string> start(Clock::time_point now);

  // When start will give the waiting scripts, for a timer; nothing when it gives them now,
  // or when only the running batch's end can let them go.
  std::optional<Clock::time_point> due(Clock::time_point now) const;

  // The running batch has been evaluated: the held jobs now due, to run in order.
  std::vector<Job> finished();

  // Holds the job until every script handed over so far has been evaluated; gives it back
  // when they have (run it now).
  std::optional<Job> after(Job job);

private:
  Clock::duration interval_;
  std::string waiting_;
  bool running_ = false;
  std::optional<Clock::time_point> last_start_;
  std::uint64_t handed_ = 0; // scripts handed over
  std::uint64_t sent_ = 0;   // of those, the ones in a batch started so far
  std::uint64_t ran_ = 0;    // of those, the ones in a batch that has ended
  std::deque<std::pair<std::uint64_t, Job>> jobs_;
};

} // namespace anvil
