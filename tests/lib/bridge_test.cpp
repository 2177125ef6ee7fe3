/*
 * Tests Bridge, which looks up a registry command by name, runs it at once if it is a Main command
 * or through a caller-supplied spawner if it is a Task command, and answers through a Reply
 * callback. Answers records every reply with the thread it arrived on and decodes failures from
 * their wire JSON, so tests can check both the text and the kind. A table crosses four spawner
 * behaviours with commands that succeed, fail, throw or carry an error kind, and requires exactly
 * one answer in every case. Further tests cover ReplyOnce, the wire text of failures, argument
 * parsing, and page event scripts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/bridge.h"
#include "lib/events.h"
#include "lib/executor.h"
#include "lib/json.h"

namespace anvil {
namespace {

using namespace std::chrono_literals;

// A failure as it left the bridge, read back the way the page's bridge script reads it.
struct WireFailure {
  std::string message;
  Json kind; // null when the failure has none
};
// Any text that isn't an object holding both message and kind becomes a failure that quotes the
// raw text, so a malformed reply shows up in the assertion output.
WireFailure read_wire(const std::string &text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object() || !parsed->contains("message") || !parsed->contains("kind"))
    return {"not a wire failure: " + text, Json(nullptr)};
  return {(*parsed)["message"].get<std::string>(), (*parsed)["kind"]};
}

// Every answer a request got, in order (failures as their plain text, their kinds
// beside them), with the thread it arrived on.
struct Answers {
  // Guards the vectors, because answers to Task commands arrive on other threads.
  std::mutex mutex;
  std::vector<CommandResult> results;
  std::vector<Json> kinds;
  std::vector<std::thread::id> threads;
  std::promise<void> first;

  // A success is stored as is with a null kind. A failure's wire text is split into a plain
  // failure holding its message, with its kind stored beside it, so results, kinds and threads
  // stay aligned by index.
  Reply reply() {
    return [this](const CommandResult &r) {
      std::lock_guard lock(mutex);
      if (r) {
        results.push_back(r);
        kinds.push_back(Json(nullptr));
      } else {
        auto wire = read_wire(r.error());
        results.push_back(fail(wire.message));
        kinds.push_back(wire.kind);
      }
      threads.push_back(std::this_thread::get_id());
      // Only the first answer fulfils the promise; calling set_value a second time would throw
      // std::future_error inside the reply.
      if (results.size() == 1)
        first.set_value();
    };
  }
  // Waits at most 10 seconds, so a missing reply fails the test instead of hanging it. A promise
  // allows get_future only once, so this can be called only once for each Answers.
  bool wait_first() { return first.get_future().wait_for(10s) == std::future_status::ready; }
};

// Six commands: one that succeeds on Main and one on Task, a Task command that returns a failure,
// one that throws, and two that return Kinded failures with an error kind, one of them a Main
// command with a void value.
Registry test_registry() {
  Registry registry;
  registry.add(make_command("on_main", ThreadClass::Main, no_args,
                            [](NoArgs, Context &) -> Expected<Json> { return Json("main"); }));
  registry.add(make_command("on_task", ThreadClass::Task, no_args,
                            [](NoArgs, Context &) -> Expected<Json> { return Json("task"); }));
  registry.add(make_command("task_fails", ThreadClass::Task, no_args,
                            [](NoArgs, Context &) -> Expected<Json> { return fail("it went wrong"); }));
  registry.add(make_command("task_throws", ThreadClass::Task, no_args,
                            [](NoArgs, Context &) -> Expected<Json> { throw std::runtime_error("boom"); }));
  registry.add(make_command("task_refused", ThreadClass::Task, no_args, [](NoArgs, Context &) -> Kinded<Json> {
    return fail("Blocked by Port Director: Port 22 is standard blocked", ErrorKind::PortBlocked);
  }));
  registry.add(make_command("main_busy", ThreadClass::Main, no_args, [](NoArgs, Context &) -> Kinded<void> {
    return fail("Already listening", ErrorKind::DeviceBusy);
  }));
  return registry;
}

// Spawners standing in for the task pool, each with one way of behaving.
struct SpawnerCase {
  const char *name;
  // The spawner receives the test's thread list, so any thread it starts can be joined before the
  // answers are counted.
  std::function<void(std::function<void()>, std::vector<std::thread> &)> spawn;
};

void on_new_thread(std::function<void()> job, std::vector<std::thread> &threads) {
  threads.emplace_back(std::move(job));
}
void no_thread(std::function<void()>, std::vector<std::thread> &) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
}
void no_thread_after_queueing(std::function<void()> job, std::vector<std::thread> &threads) {
  // A faulty pool that keeps the job and still reports failure: the job runs later.
  threads.emplace_back([job] {
    // The delay lets the thrown error reach the bridge first, so the job's later answer is the one
    // that has to be dropped.
    std::this_thread::sleep_for(20ms);
    job();
  });
  throw std::runtime_error("no thread");
}
// Discards the job without running it and without throwing, so any answer can only come from the
// bridge itself, as the "it was never run" row expects.
void drops_job(std::function<void()>, std::vector<std::thread> &) {}

struct RequestCase {
  const char *spawner;
  const char *command;
  bool ok;
  const char *expected;       // the value as JSON text, or the exact error
  const char *kind = nullptr; // the failure's kind, if it has one
};

class BridgeRequests : public testing::TestWithParam<RequestCase> {};

TEST_P(BridgeRequests, AnswerExactlyOnce) {
  const auto &c = GetParam();
  static const std::vector<SpawnerCase> spawners = {
      {"new_thread", on_new_thread},
      {"no_thread", no_thread},
      {"no_thread_after_queueing", no_thread_after_queueing},
      {"drops_job", drops_job},
  };
  // The parameter rows hold only the spawner's name, so it is looked up here; the ASSERT catches a
  // row that names no spawner.
  const SpawnerCase *spawner = nullptr;
  for (const auto &s : spawners)
    if (std::string_view(s.name) == c.spawner)
      spawner = &s;
  ASSERT_NE(spawner, nullptr);

  auto registry = test_registry();
  Context ctx;
  std::vector<std::thread> threads;
  Answers answers;
  {
    // The bridge is scoped so that it is destroyed before the answers are counted; an answer that
    // comes only at teardown still gets counted.
    Bridge bridge(registry, ctx, [&](std::function<void()> job) { spawner->spawn(std::move(job), threads); });
    EXPECT_NO_THROW(bridge.handle(c.command, Json::object(), answers.reply()));
    EXPECT_TRUE(answers.wait_first());
    // Joining waits for the delayed job of no_thread_after_queueing, so a second answer from it
    // would be recorded before the count below.
    for (auto &t : threads)
      t.join();
  }
  ASSERT_EQ(answers.results.size(), 1u);
  const auto &result = answers.results[0];
  ASSERT_EQ(result.has_value(), c.ok) << (result ? result->dump() : result.error());
  if (c.ok)
    EXPECT_EQ(result->dump(), c.expected);
  else
    EXPECT_EQ(result.error(), c.expected);
  // A null kind is expected unless the row names one.
  EXPECT_EQ(answers.kinds[0], c.kind ? Json(c.kind) : Json(nullptr));
}

// Rows with no_thread expect the system_error text from the spawner inside the message; instance
// names join spawner and command, for example no_thread_on_main.
INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeRequests,
    testing::Values(
        RequestCase{"new_thread", "on_task", true, "\"task\""},
        RequestCase{"new_thread", "task_fails", false, "it went wrong"},
        RequestCase{"new_thread", "task_throws", false, "command task_throws failed: boom"},
        RequestCase{
            "no_thread", "on_task", false,
            "command on_task failed: no thread could be started for it: thread: Resource temporarily unavailable"},
        RequestCase{"no_thread_after_queueing", "on_task", false,
                    "command on_task failed: no thread could be started for it: no thread"},
        RequestCase{"drops_job", "on_task", false, "command on_task failed: it was never run"},
        // Main commands and unknown names never need a thread.
        RequestCase{"no_thread", "on_main", true, "\"main\""},
        RequestCase{"no_thread", "missing", false, "command missing not found"},
        // A failure the page must tell apart keeps its text and carries its kind.
        RequestCase{"new_thread", "task_refused", false, "Blocked by Port Director: Port 22 is standard blocked",
                    "port_blocked"},
        RequestCase{"no_thread", "main_busy", false, "Already listening", "device_busy"}),
    [](const auto &info) { return std::string(info.param.spawner) + "_" + info.param.command; });

TEST(Bridge, MainCommandsAnswerBeforeHandleReturnsAndTaskCommandsOnTheirThread) {
  auto registry = test_registry();
  Context ctx;
  std::vector<std::thread> threads;
  Bridge bridge(registry, ctx, [&](std::function<void()> job) { threads.emplace_back(std::move(job)); });

  Answers main_answers;
  bridge.handle("on_main", Json::object(), main_answers.reply());
  ASSERT_EQ(main_answers.results.size(), 1u);
  // A Main command replies on the calling thread before handle returns and never asks the spawner
  // for a thread.
  EXPECT_EQ(main_answers.threads[0], std::this_thread::get_id());
  EXPECT_TRUE(threads.empty());

  Answers task_answers;
  bridge.handle("on_task", Json::object(), task_answers.reply());
  ASSERT_TRUE(task_answers.wait_first());
  ASSERT_EQ(threads.size(), 1u);
  // A Task command replies on the single thread the spawner started.
  EXPECT_EQ(task_answers.threads[0], threads[0].get_id());
  for (auto &t : threads)
    t.join();
}

// Arguments the parse refuses never reach the command: the request gets one error.
TEST(Bridge, RefusedArgumentTextIsAnsweredWithoutRunning) {
  auto registry = test_registry();
  Context ctx;
  std::vector<std::thread> threads;
  Bridge bridge(registry, ctx, [&](std::function<void()> job) { threads.emplace_back(std::move(job)); });
  Answers answers;
  // 200 nested brackets exceed the 128-level limit, so handle_text answers with the parse error at
  // once and never calls the spawner.
  bridge.handle_text("on_task", std::string(200, '[') + std::string(200, ']'), answers.reply());
  ASSERT_EQ(answers.results.size(), 1u);
  EXPECT_TRUE(threads.empty());
  EXPECT_EQ(answers.results[0].error(), "invalid args for command `on_task`: nested deeper than 128 levels");

  Answers plain;
  // Empty argument text counts as no arguments, matching parse_request_args, which maps it to an
  // empty object.
  bridge.handle_text("on_main", "", plain.reply());
  ASSERT_EQ(plain.results.size(), 1u);
  EXPECT_EQ(*plain.results[0], Json("main"));
}

TEST(Bridge, RunsTaskCommandsOnTheTaskPool) {
  auto registry = test_registry();
  Context ctx;
  TaskPool pool;
  Bridge bridge(registry, ctx, [&](std::function<void()> job) { pool.spawn(std::move(job)); });
  Answers answers;
  bridge.handle("on_task", Json::object(), answers.reply());
  ASSERT_TRUE(answers.wait_first());
  // Locks before reading, because the reply was written on a pool thread.
  std::lock_guard lock(answers.mutex);
  ASSERT_EQ(answers.results.size(), 1u);
  EXPECT_EQ(*answers.results[0], Json("task"));
}

TEST(ReplyOnce, PassesOnTheFirstAnswerOnly) {
  std::vector<CommandResult> got;
  {
    // Only the first answer is passed on, and later calls return false. The second block shows
    // that a ReplyOnce destroyed without any answer sends its fallback text as a failure in wire
    // form.
    ReplyOnce once([&](const CommandResult &r) { got.push_back(r); }, "unanswered");
    EXPECT_TRUE(once.answer(Json(1)));
    EXPECT_FALSE(once.answer(Json(2)));
    EXPECT_FALSE(once.answer(fail("late")));
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0], Json(1));

  got.clear();
  {
    ReplyOnce once([&](const CommandResult &r) { got.push_back(r); }, "unanswered");
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(read_wire(got[0].error()).message, "unanswered");
}

// The wire form the page's bridge script parses: exact text, UTF-8 kept, quotes and
// control characters escaped, bytes that are not UTF-8 replaced.
TEST(BridgeText, FailuresOnTheWire) {
  struct Case {
    Failure failure;
    std::string expected;
  };
  // Message comes before kind; valid multibyte text is kept as is, while the lone invalid byte is
  // replaced.
  for (const auto &c : std::vector<Case>{
           {Failure("it went wrong"), R"({"message":"it went wrong","kind":null})"},
           {Failure("Blocked by Port Director: Port 22 is standard blocked", ErrorKind::PortBlocked),
            R"({"message":"Blocked by Port Director: Port 22 is standard blocked","kind":"port_blocked"})"},
           {Failure("Could not locate speech model: \"ggml\"\n", ErrorKind::ModelMissing),
            R"({"message":"Could not locate speech model: \"ggml\"\n","kind":"model_missing"})"},
           {Failure("Already recording", ErrorKind::DeviceBusy),
            R"({"message":"Already recording","kind":"device_busy"})"},
           {Failure("caf\xc3\xa9 \xff"), "{\"message\":\"caf\xc3\xa9 \xEF\xBF\xBD\",\"kind\":null}"},
       })
    EXPECT_EQ(reply_error_text(c.failure), c.expected);
}

TEST(BridgeText, RequestArgumentsAndEventScripts) {
  struct Case {
    std::string text;
    Json expected; // discarded: an error is expected
    std::string error;
  };
  // A discarded Json marks rows that expect an error, and c.error holds the exact text expected.
  const Json error = Json(Json::value_t::discarded);
  for (const auto &c : std::vector<Case>{
           {"", Json::object(), ""},
           {"{\"port\":8080}", Json{{"port", 8080}}, ""},
           {"null", Json(nullptr), ""},
           {"{not json", error,
            "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error while parsing object key - "
            "invalid literal; last read: '{no'; expected string literal"},
           {R"({"a":)" + std::string(60'000, '[') + std::string(60'000, ']') + R"(,"b":1})", error,
            "nested deeper than 128 levels"},
       }) {
    auto args = parse_request_args(c.text);
    if (c.expected.is_discarded()) {
      // Prints only the first 40 characters, because one row is over 120,000 bytes long.
      ASSERT_FALSE(args) << c.text.substr(0, 40);
      EXPECT_EQ(args.error(), c.error);
    } else {
      ASSERT_TRUE(args) << args.error();
      EXPECT_EQ(*args, c.expected) << c.text;
    }
  }

  // The script calls the page's hook only if it exists, passing the event name and the data as
  // JSON literals.
  EXPECT_EQ(page_event_script("cw-level", Json{{"level", 0.5}}),
            "window.__BASTION_ANVIL_EMIT__ && window.__BASTION_ANVIL_EMIT__(\"cw-level\", {\"level\":0.5});");
  // Invalid UTF-8 from a device or a model never makes the event throw.
  EXPECT_EQ(
      page_event_script("cw-decode", Json{{"text", std::string("a\xff")}}),
      "window.__BASTION_ANVIL_EMIT__ && window.__BASTION_ANVIL_EMIT__(\"cw-decode\", {\"text\":\"a\xEF\xBF\xBD\"});");
}

TEST(ScriptEventSink, HandsEachEventAsOneScript) {
  std::vector<std::string> scripts;
  ScriptEventSink sink([&](std::string s) { scripts.push_back(std::move(s)); });
  // Emits through the EventSink base, so the virtual dispatch is what gets tested; each emit has
  // to reach the callback as one script identical to page_event_script's output.
  EventSink &events = sink;
  events.emit("cw-level", Json{{"level", 1}});
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0], page_event_script("cw-level", Json{{"level", 1}}));
}

} // namespace
} // namespace anvil
