// The forwarding queue: one post per record in order, a full queue giving up its
// oldest record, the last delivery kept for the page; and against a loopback receiver
// through the real post.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "siem/forwarder.h"
#include "siem/siem.h"
#include "support/http_receiver.h"

namespace anvil::siem {
namespace {

using telemetry::TelemetryEvent;

TelemetryEvent event(std::string id, std::string type = "injection_blocked") {
  TelemetryEvent e;
  e.id = std::move(id);
  e.created_at = "2025-01-31T12:00:00.000Z";
  e.session_id = "s";
  e.model = "local2";
  e.event_type = std::move(type);
  e.wandb_mode = "LOCAL";
  return e;
}

// Waits (bounded) until the forwarder has handled `n` records.
ForwardStatus handled(const Forwarder &f, uint64_t n) {
  for (int i = 0; i < 1000; ++i) {
    auto s = f.status();
    if (s.delivered + s.failed >= n && s.queued == 0)
      return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f.status();
}

// A poster that holds every post until the test opens the gate, and records the ids.
struct GatedPoster {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int entered = 0;
  std::vector<std::string> posted;

  Poster poster() {
    return [this](std::string_view, const TelemetryEvent &e) -> Status {
      std::unique_lock lock(mutex);
      ++entered;
      changed.notify_all();
      changed.wait(lock, [this] { return open; });
      posted.push_back(e.id);
      if (e.id == "bad")
        return fail("SIEM endpoint returned 500");
      return {};
    };
  }
  void wait_entered(int n) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(Forwarder, FullQueueDropsTheOldestWaitingRecordAndCountsIt) {
  GatedPoster gate;
  Forwarder f(gate.poster(), 2);
  ASSERT_TRUE(f.enqueue("u", event("a")));
  gate.wait_entered(1); // "a" is in flight and held: queuing must not wait for it
  for (const char *id : {"b", "c", "d", "e"})
    ASSERT_TRUE(f.enqueue("u", event(id)));
  EXPECT_EQ(to_json(f.status()).dump(), R"({"delivered":0,"failed":0,"dropped":2,"queued":2,"last":null})");
  gate.release();
  auto s = handled(f, 3);
  EXPECT_EQ(gate.posted, (std::vector<std::string>{"a", "d", "e"}));
  EXPECT_EQ(s.delivered, 3u);
  EXPECT_EQ(s.dropped, 2u);
  ASSERT_TRUE(s.last.has_value());
  EXPECT_EQ(s.last->event_id, "e");
}

TEST(Forwarder, LastDeliveryCarriesTheFailureAndTheTime) {
  GatedPoster gate;
  gate.release();
  Forwarder f(gate.poster());
  const auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  ASSERT_TRUE(f.enqueue("u", event("ok1")));
  ASSERT_TRUE(f.enqueue("u", event("bad")));
  auto s = handled(f, 2);
  ASSERT_TRUE(s.last.has_value());
  EXPECT_GE(s.last->at_ms, before);
  Json j = to_json(s);
  j["last"].erase("atMs");
  EXPECT_EQ(j.dump(), R"({"delivered":1,"failed":1,"dropped":0,"queued":0,)"
                      R"("last":{"eventId":"bad","ok":false,"error":"SIEM endpoint returned 500"}})");
}

TEST(Forwarder, PostsEachRecordToALoopbackReceiverInOrder) {
  test::Receiver receiver(test::Answer{204, {}});
  Forwarder f([](std::string_view url, const TelemetryEvent &e) {
    return post_siem_event(url, e, [](std::string_view) -> Expected<std::string> { return fail("none"); });
  });
  ASSERT_TRUE(f.enqueue(receiver.url(), event("i1")));
  ASSERT_TRUE(f.enqueue(receiver.url(), event("p1", "port_blocked")));
  auto s = handled(f, 2);
  EXPECT_EQ(s.delivered, 2u);
  auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find(R"("id":"i1")"), std::string::npos) << requests[0].body;
  EXPECT_NE(requests[1].body.find(R"("event_type":"port_blocked")"), std::string::npos) << requests[1].body;
}

} // namespace
} // namespace anvil::siem
