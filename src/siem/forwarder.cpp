/*
 * Implements the bounded, drop-oldest queue with one lazily started worker. enqueue, status and
 * the worker share queue_, counts_ and stopping_ under mutex_; the worker takes one item under the
 * lock, posts it with the lock released, then records the outcome under the lock again. Two
 * registry commands front the single process-wide forwarder.
 */
#include "siem/forwarder.h"

#include <chrono>

#include "lib/thread.h"
#include "siem/siem.h"

namespace anvil::siem {

Json to_json(const ForwardStatus &s) {
  Json last = nullptr;
  // last stays null until the first post has finished.
  if (s.last)
    last = Json{{"atMs", s.last->at_ms},
                {"eventId", s.last->event_id},
                {"ok", s.last->error.empty()},
                {"error", s.last->error}};
  return Json{{"delivered", s.delivered},
              {"failed", s.failed},
              {"dropped", s.dropped},
              {"queued", s.queued},
              {"last", std::move(last)}};
}

// A capacity of zero becomes one, so the drop-oldest rule in enqueue still leaves room for the new
// record.
Forwarder::Forwarder(Poster poster, size_t capacity) : poster_(std::move(poster)), capacity_(capacity ? capacity : 1) {}

Forwarder::~Forwarder() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so the worker cannot check its wait predicate, miss the flag and then
    // sleep through notify_all.
    stopping_ = true;
  }
  wake_.notify_all();
  // The worker exists only if some enqueue started it.
  if (worker_.joinable())
    worker_.join();
}

Status Forwarder::enqueue(std::string url, telemetry::TelemetryEvent event) {
  std::lock_guard lock(mutex_);
  // Starting under the mutex means two first calls cannot both start a worker; if starting fails,
  // TRY returns before the record is queued.
  if (!worker_.joinable()) {
    TRY(thread, start_thread("siem-forward", [this] { run(); }));
    worker_ = std::move(thread);
  }
  // Example: with capacity 64 and 64 waiting, the oldest is removed, dropped goes up by one, the
  // new one is appended and 64 remain.
  if (queue_.size() >= capacity_) {
    queue_.pop_front();
    ++counts_.dropped;
  }
  queue_.push_back(Item{std::move(url), std::move(event)});
  wake_.notify_one();
  return {};
}

ForwardStatus Forwarder::status() const {
  std::lock_guard lock(mutex_);
  ForwardStatus s = counts_;
  s.queued = queue_.size();
  return s;
}

void Forwarder::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Stopping wins over waiting records: they stay in the queue and are destroyed with it.
    if (stopping_)
      return;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked so enqueue and status are not blocked for the whole post.
    lock.unlock();
    // The post may take up to its own time limit; nothing is held meanwhile.
    Status posted = poster_(item.url, item.event);
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    lock.lock();
    Delivery delivery{now, item.event.id, posted ? std::string() : posted.error()};
    ++(posted ? counts_.delivered : counts_.failed);
    // Only the latest outcome is kept; each post overwrites the previous one.
    counts_.last = std::move(delivery);
  }
}

Forwarder &shared_forwarder() {
  // Never destroyed: quitting must not wait for a post to a slow receiver.
  static Forwarder *forwarder = new Forwarder(
      [](std::string_view url, const telemetry::TelemetryEvent &event) { return post_siem_event(url, event); });
  return *forwarder;
}

Command forward_siem_event_command() {
  struct Args {
    std::string url;
    telemetry::TelemetryEvent event;
  };
  // Queuing takes no time: it runs where it is called.
  return make_command(
      "forward_siem_event", ThreadClass::Main,
      [](const ArgReader &a) -> Expected<Args> {
        TRY(url, a.required<std::string>("url"));
        TRY(event, a.required_with("event", telemetry::decode_event));
        return Args{std::move(url), std::move(event)};
      },
      [](Args a, Context &) -> Status { return shared_forwarder().enqueue(std::move(a.url), std::move(a.event)); });
}

Command siem_forward_status_command() {
  return make_command("siem_forward_status", ThreadClass::Main, no_args,
                      [](NoArgs, Context &) -> Expected<Json> { return to_json(shared_forwarder().status()); });
}

} // namespace anvil::siem
