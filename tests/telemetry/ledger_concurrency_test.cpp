// The ledger under concurrent commands and under a process killed mid-rewrite.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "ledger_fixture.h"
#include "telemetry/ledger.h"

namespace anvil::telemetry {
namespace {

// Every non-blank line of the ledger must decode: nothing torn, nothing interleaved.
void expect_every_line_decodes(const std::string &raw, std::size_t records) {
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < raw.size()) {
    auto end = raw.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the ledger ends inside a line";
    if (end > start)
      ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, records);
}

TEST_F(LedgerTest, ConcurrentAppendsDeletesAndReads) {
  constexpr int seeds = 200, appenders = 4, appends_each = 100, deleted = 40;
  std::vector<Json> seed_events;
  for (int i = 0; i < seeds; ++i)
    seed_events.push_back(event_json(fmt::format("seed-{}", i)));
  ASSERT_TRUE(call("append_telemetry", {{"events", seed_events}}));

  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < appenders; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < appends_each; ++i)
        if (!call("append_telemetry", {{"events", {event_json(fmt::format("t{}-{}", t, i), "vllm")}}}))
          ++failures;
    });
  threads.emplace_back([&] {
    for (int i = 0; i < deleted; ++i)
      if (!call("delete_telemetry_event", {{"id", fmt::format("seed-{}", i)}}))
        ++failures;
  });
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&, r] {
      while (writing) {
        auto page = call("read_telemetry", {{"offset", r * 10}, {"limit", 50}, {"modelFilter", r ? "VLLM" : "oll"}});
        if (!page || page->at("rows").size() > 50)
          ++failures;
      }
    });
  for (int i = 0; i < appenders + 1; ++i)
    threads[i].join();
  writing = false;
  for (std::size_t i = appenders + 1; i < threads.size(); ++i)
    threads[i].join();
  EXPECT_EQ(failures, 0);

  auto events = read_all();
  ASSERT_TRUE(events) << events.error();
  std::map<std::string, int> seen;
  std::map<int, int> last_of_thread; // each thread's records stay in its own order
  for (const auto &e : *events) {
    ++seen[e.id];
    int t = 0, i = 0;
    if (std::sscanf(e.id.c_str(), "t%d-%d", &t, &i) == 2) {
      auto [it, fresh] = last_of_thread.try_emplace(t, i);
      if (!fresh) {
        EXPECT_LT(it->second, i) << e.id;
        it->second = i;
      }
    }
  }
  std::map<std::string, int> expected;
  for (int i = deleted; i < seeds; ++i)
    expected[fmt::format("seed-{}", i)] = 1;
  for (int t = 0; t < appenders; ++t)
    for (int i = 0; i < appends_each; ++i)
      expected[fmt::format("t{}-{}", t, i)] = 1;
  EXPECT_EQ(seen, expected);
  expect_every_line_decodes(read_raw(), events->size());
}

class KilledWhileRewriting : public LedgerTest, public testing::WithParamInterface<int> {};

// A child process deletes c-0, c-1, … (each a full rewrite) and appends n-0, n-1, …
// in turn until it is killed; the ledger must then read back whole: the seeds from
// some c-k on, in order, then n-0 … n-(k-1) or n-0 … n-(k-2).
TEST_P(KilledWhileRewriting, LeavesTheOldLedgerOrTheNew) {
  constexpr int seeds = 3000;
  std::vector<Json> seed_events;
  for (int i = 0; i < seeds; ++i)
    seed_events.push_back(event_json(fmt::format("c-{}", i)));
  ASSERT_TRUE(call("append_telemetry", {{"events", seed_events}}));

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < seeds; ++i) {
      if (!delete_event(fmt::format("c-{}", i)))
        ::_exit(2);
      TelemetryEvent e = *decode_event(event_json(fmt::format("n-{}", i)));
      if (!append(std::span(&e, 1)))
        ::_exit(3);
    }
    ::_exit(0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "the child failed on its own";

  auto events = read_all();
  ASSERT_TRUE(events) << events.error();
  std::size_t pos = 0;
  int k = 0;
  while (k < seeds && !events->empty() && (*events)[0].id != fmt::format("c-{}", k))
    ++k;
  for (int i = k; i < seeds; ++i, ++pos) {
    ASSERT_LT(pos, events->size());
    ASSERT_EQ((*events)[pos].id, fmt::format("c-{}", i));
  }
  int appended = 0;
  for (; pos < events->size(); ++pos, ++appended)
    ASSERT_EQ((*events)[pos].id, fmt::format("n-{}", appended));
  EXPECT_TRUE(appended == k || appended == k - 1) << "deleted " << k << ", appended " << appended;
  RecordProperty("rewrites_before_kill", k);
  expect_every_line_decodes(read_raw(), events->size());
  // A rewrite cut short leaves its temporary file; the next command clears it away.
  ASSERT_TRUE(call("read_telemetry", {{"offset", 0}, {"limit", 1}}));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / fmt::format(".telemetry.jsonl.{}.tmp", child)));
}

// Milliseconds before the kill: at once, early, and in the middle of later rewrites.
INSTANTIATE_TEST_SUITE_P(Delays, KilledWhileRewriting, testing::Values(0, 15, 40, 90, 170, 330));

} // namespace
} // namespace anvil::telemetry
