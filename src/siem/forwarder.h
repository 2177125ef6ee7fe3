// Forwarding of the console's blocked-threat records to the SIEM webhook as they are
// written. The page hands each record over and goes on: a bounded queue holds them and
// one worker thread posts them in turn, so a slow or dead receiver never holds up the
// console. When the queue is full the oldest waiting record gives way to the new one,
// and is counted as dropped. The last delivery's time and outcome are kept for the page.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lib/json.h"
#include "lib/registry.h"
#include "lib/result.h"
#include "telemetry/event.h"

namespace anvil::siem {

// One post; the real one is post_siem_event with the vault as the key source.
using Poster = std::function<Status(std::string_view url, const telemetry::TelemetryEvent &event)>;

struct Delivery {
  int64_t at_ms = 0; // when the post ended, milliseconds since the Unix epoch
  std::string event_id;
  std::string error; // empty when the receiver took it
};

struct ForwardStatus {
  uint64_t delivered = 0;
  uint64_t failed = 0;
  uint64_t dropped = 0;
  size_t queued = 0;
  std::optional<Delivery> last;
};

// Keys: delivered, failed, dropped, queued, last (null, or {atMs, eventId, ok, error}).
Json to_json(const ForwardStatus &status);

class Forwarder {
public:
  static constexpr size_t default_capacity = 64;

  explicit Forwarder(Poster poster, size_t capacity = default_capacity);
  // Stops the worker after the post in flight; records still waiting are dropped.
  ~Forwarder();
  Forwarder(const Forwarder &) = delete;
  Forwarder &operator=(const Forwarder &) = delete;

  // Queues one record; the worker starts with the first. Errors: "Could not start a
  // thread: …" when the worker cannot start (the record is not kept).
  Status enqueue(std::string url, telemetry::TelemetryEvent event);
  ForwardStatus status() const;

private:
  struct Item {
    std::string url;
    telemetry::TelemetryEvent event;
  };
  void run();

  Poster poster_;
  size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  ForwardStatus counts_;
  bool stopping_ = false;
  std::thread worker_;
};

// The process's forwarder, posting with post_siem_event.
Forwarder &shared_forwarder();

// `forward_siem_event` for the registry: arguments `url` (string) and `event` (a
// record); answers null once the record is queued.
Command forward_siem_event_command();
// `siem_forward_status` for the registry: no arguments; answers to_json(status()).
Command siem_forward_status_command();

} // namespace anvil::siem
