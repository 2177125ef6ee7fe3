// dispatch_local_stream and dispatch_stop against llama.cpp's real llama-server: its
// SSE chunks, its usage chunk, and its own view of a stopped stream (the log names the
// cancelled task). Skipped, saying why, when scripts/setup-llama.sh has not built it.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "command_calls.h"
#include "dispatch/stream.h"
#include "lib/utf8.h"
#include "llama_suite.h"

namespace anvil::dispatch {
namespace {

using namespace std::chrono_literals;
using test_calls::ask;
using test_calls::Deltas;
using test_calls::joined_text;

// A stream runs to the budget it asked for: 500 tokens, long enough to stop midway.
class LlamaStream : public LlamaSuite {
protected:
  // The server's log lines for generations it cancelled.
  static size_t cancels() {
    const std::string log = server().log();
    size_t n = 0;
    for (size_t at = 0; (at = log.find("cancel task", at)) != std::string::npos; ++at)
      ++n;
    return n;
  }
  static Json args(const char *id) {
    return Json{{"channel", "vllm"},        {"port", server().port()}, {"model", "tiny-chat"},
                {"prompt", "Tell a story"}, {"maxTokens", 500},        {"requestId", id}};
  }
};

TEST_F(LlamaStream, DeltasThenTheRecordWithTheServersUsage) {
  Deltas deltas;
  auto answer = ask("dispatch_local_stream", args("whole"), &deltas);
  ASSERT_TRUE(answer.has_value()) << answer.error().message << "\n" << server().log();
  const Json &r = *answer;
  const auto events = deltas.all();
  // 500 tokens take a good many frames even at the server's full speed.
  EXPECT_GE(events.size(), 2u);
  EXPECT_EQ(joined_text(events), r["text"]);
  EXPECT_TRUE(is_valid_utf8(r["text"].get<std::string>()));
  for (size_t i = 1; i < events.size(); ++i)
    EXPECT_GE(events[i]["completionTokens"], events[i - 1]["completionTokens"]);
  // llama-server takes stream_options and sends the usage chunk: counts are its own.
  EXPECT_EQ(r["completionTokens"], 500);
  EXPECT_GT(r["promptTokens"].get<uint64_t>(), 5u);
  EXPECT_EQ(r["totalTokens"], r["promptTokens"].get<uint64_t>() + 500);
  EXPECT_EQ(r["stopped"], false);
  EXPECT_EQ(r["estimated"], false);
  EXPECT_TRUE(r["ttftMs"].is_number()) << r.dump();
  EXPECT_GT(r["tokensPerSecond"].get<double>(), 0.0) << r.dump();
}

TEST_F(LlamaStream, StopClosesTheConnectionAndKeepsThePartialReply) {
  // Stopped right after the first delta, the stream should still have hundreds of
  // tokens to go; on a machine busy enough that the server finishes first, try again
  // (a stop that never works fails every attempt).
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::string id = "stop-" + std::to_string(attempt);
    const size_t cancels_before = cancels();
    Deltas deltas;
    auto running =
        std::async(std::launch::async, [&] { return ask("dispatch_local_stream", args(id.c_str()), &deltas); });
    ASSERT_TRUE(deltas.wait_for_any(30s)) << server().log();
    auto stopped = ask("dispatch_stop", Json{{"requestId", id}});
    ASSERT_TRUE(stopped.has_value()) << stopped.error().message;
    auto answer = running.get();
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    const Json &r = *answer;
    if (*stopped == false || (r["stopped"] == false && r["completionTokens"] == 500))
      continue; // the stream had ended before the stop reached it
    EXPECT_EQ(*stopped, true);
    EXPECT_EQ(r["stopped"], true) << r.dump();
    EXPECT_FALSE(r["text"].get<std::string>().empty());
    EXPECT_EQ(joined_text(deltas.all()), r["text"]);
    EXPECT_LT(r["completionTokens"].get<uint64_t>(), 500u);
    // The server noticed the closed connection and cancelled the generation.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (cancels() == cancels_before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_GT(cancels(), cancels_before) << server().log();
    return;
  }
  FAIL() << "every stream ended before its stop; server log:\n" << server().log();
}

} // namespace
} // namespace anvil::dispatch
