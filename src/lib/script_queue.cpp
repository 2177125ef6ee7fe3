/*
 * Joins pushed scripts into one string and paces batches by the interval. The counters handed_,
 * sent_ and ran_ count the scripts pushed, started and finished. after stores a job with the
 * handed_ count of that moment, and finished releases it once ran_ reaches that count.
 */
#include "lib/script_queue.h"

namespace anvil {

void ScriptQueue::push(std::string script) {
  waiting_ += script;
  ++handed_;
}

std::optional<std::string> ScriptQueue::start(Clock::time_point now) {
  // due is set only while the interval since the last start has not passed.
  if (running_ || waiting_.empty() || due(now))
    return std::nullopt;
  running_ = true;
  last_start_ = now;
  sent_ = handed_;
  return std::exchange(waiting_, {});
}

std::optional<ScriptQueue::Clock::time_point> ScriptQueue::due(Clock::time_point now) const {
  if (running_ || waiting_.empty() || !last_start_ || now >= *last_start_ + interval_)
    return std::nullopt;
  return *last_start_ + interval_;
}

std::vector<ScriptQueue::Job> ScriptQueue::finished() {
  running_ = false;
  ran_ = sent_;
  std::vector<Job> ready;
  while (!jobs_.empty() && jobs_.front().first <= ran_) {
    ready.push_back(std::move(jobs_.front().second));
    jobs_.pop_front();
  }
  return ready;
}

std::optional<ScriptQueue::Job> ScriptQueue::after(Job job) {
  if (ran_ == handed_)
    return job;
  jobs_.emplace_back(handed_, std::move(job));
  return std::nullopt;
}

} // namespace anvil
