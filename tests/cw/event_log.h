// An event sink that records what it is given, for tests that wait on a decoder thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "lib/host.h"

namespace anvil::cw::testing {

class EventLog final : public EventSink {
public:
  void emit(std::string_view event, const Json &payload) override {
    std::lock_guard lock(mutex_);
    if (event == "cw-decode")
      text_ += payload.at("text").get<std::string>();
    else
      ++levels_;
    events_.push_back({std::string(event), payload});
    changed_.notify_all();
  }

  // Waits until the decoded text contains want; answers the text so far.
  std::string wait_for_text(const std::string &want, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return text_.find(want) != std::string::npos; });
    return text_;
  }
  bool wait_for_levels(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return levels_ >= n; });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    text_.clear();
    levels_ = 0;
    events_.clear();
  }
  std::size_t levels() {
    std::lock_guard lock(mutex_);
    return levels_;
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  std::size_t levels_ = 0;
  std::vector<std::pair<std::string, Json>> events_;
};

} // namespace anvil::cw::testing
