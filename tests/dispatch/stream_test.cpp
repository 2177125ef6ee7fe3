// dispatch_local_stream and dispatch_stop through the registry, against a loopback
// server that sends its replies in timed pieces; and the server's own words in the
// errors of both dispatch commands.
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "command_calls.h"
#include "dispatch/stream.h"
#include "stream_server.h"

namespace anvil::dispatch {
namespace {

using namespace std::chrono_literals;
using test::Piece;
using test::Script;
using test::StreamServer;
using test_calls::ask;
using test_calls::Deltas;
using test_calls::joined_text;

Json stream_args(const char *channel, uint16_t port, const std::string &id) {
  return Json{{"channel", channel}, {"port", port},      {"model", "tiny"},
              {"prompt", "Say hi"}, {"maxTokens", 4000}, {"requestId", id}};
}

std::string sse_chunk(std::string_view text) {
  return fmt::format("data: {}\n\n",
                     Json{{"object", "chat.completion.chunk"},
                          {"choices", Json::array({Json{{"index", 0}, {"delta", Json{{"content", text}}}}})}}
                         .dump());
}

const std::string usage_chunk =
    "data: {\"object\":\"chat.completion.chunk\",\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":"
    "3}}\n\ndata: [DONE]\n\n";

TEST(DispatchStream, DeltasArriveAsSeveralEventsThenTheRecord) {
  // Pieces a few frames apart, one of them split inside a chunk and a character.
  const std::string second = sse_chunk("lo wörld");
  const auto cut = second.find("ö") + 1;
  StreamServer server({Script{.pieces = {{0ms, sse_chunk("Hel")},
                                         {60ms, second.substr(0, cut)},
                                         {60ms, second.substr(cut)},
                                         {60ms, sse_chunk("!")},
                                         {0ms, usage_chunk}}}});
  Deltas deltas;
  auto answer = ask("dispatch_local_stream", stream_args("vllm", server.port(), "s-several"), &deltas);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  const Json &record = *answer;
  EXPECT_EQ(record["text"], "Hello wörld!");
  EXPECT_EQ(record["promptTokens"], 7);
  EXPECT_EQ(record["completionTokens"], 3);
  EXPECT_EQ(record["totalTokens"], 10);
  EXPECT_EQ(record["stopped"], false);
  EXPECT_EQ(record["estimated"], false);
  EXPECT_EQ(record["doneReason"], "");
  ASSERT_TRUE(record["ttftMs"].is_number());
  EXPECT_GE(record["ttftMs"].get<double>(), 0.0);
  EXPECT_TRUE(record["tokensPerSecond"].is_number());
  std::vector<std::string> keys;
  for (auto &[key, value] : record.items())
    keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"channel", "model", "promptTokens", "completionTokens", "totalTokens", "text",
                                      "stopped", "estimated", "doneReason", "ttftMs", "tokensPerSecond"}));

  const auto events = deltas.all();
  EXPECT_GE(events.size(), 3u);
  EXPECT_EQ(joined_text(events), "Hello wörld!");
  for (const auto &e : events) {
    EXPECT_EQ(e["requestId"], "s-several");
    EXPECT_FALSE(e["text"].get<std::string>().empty());
  }
  EXPECT_EQ(events.back()["completionTokens"], 3);

  // The body asked for streaming and usage, with the usual token cap.
  const auto bodies = server.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], R"({"model":"tiny","max_tokens":500,"messages":[{"role":"user","content":"Say hi"}],)"
                       R"("stream":true,"stream_options":{"include_usage":true}})");
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/v1/chat/completions"});
}

TEST(DispatchStream, OllamaLinesWithTheServersOwnSpeed) {
  const std::string done = R"({"message":{"content":""},"done":true,"done_reason":"length",)"
                           R"("prompt_eval_count":5,"eval_count":4,"eval_duration":2000000000})"
                           "\n";
  StreamServer server({Script{.content_type = "application/x-ndjson",
                              .pieces = {{0ms, "{\"message\":{\"content\":\"a\"},\"done\":false}\n{\"mess"},
                                         {30ms, "age\":{\"content\":\"b\"},\"done\":false}\n"},
                                         {30ms, done}}}});
  Deltas deltas;
  auto answer = ask("dispatch_local_stream", stream_args("ollama", server.port(), "s-ollama"), &deltas);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ((*answer)["text"], "ab");
  EXPECT_EQ((*answer)["completionTokens"], 4);
  EXPECT_EQ((*answer)["doneReason"], "length");
  EXPECT_EQ((*answer)["tokensPerSecond"], 2.0);
  EXPECT_EQ(joined_text(deltas.all()), "ab");
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/api/chat"});
  EXPECT_EQ(server.bodies()[0], R"({"model":"tiny","messages":[{"role":"user","content":"Say hi"}],)"
                                R"("stream":true,"options":{"num_predict":500}})");
}

TEST(DispatchStream, StopClosesTheConnectionAndAnswersThePartialText) {
  StreamServer server({Script{.pieces = {{0ms, sse_chunk("partial ")}, {20ms, sse_chunk("text")}}, .hold = true}});
  Deltas deltas;
  auto running = std::async(std::launch::async, [&] {
    return ask("dispatch_local_stream", stream_args("lmstudio", server.port(), "s-stop"), &deltas);
  });
  ASSERT_TRUE(deltas.wait_for_any(10s));

  // A second stream may not take a running stream's id.
  auto twin = ask("dispatch_local_stream", stream_args("lmstudio", server.port(), "s-stop"));
  ASSERT_FALSE(twin.has_value());
  EXPECT_EQ(twin.error().message, "Stream s-stop is already running");

  std::this_thread::sleep_for(100ms); // the second piece is in
  const auto stop_at = std::chrono::steady_clock::now();
  auto stopped = ask("dispatch_stop", Json{{"requestId", "s-stop"}});
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(*stopped, true);
  EXPECT_TRUE(server.wait_for_close(5s)) << "the server never saw the connection close";
  // Reported, not judged: the socket is shut at once rather than at libcurl's next
  // progress call, about a second later on an idle connection.
  RecordProperty(
      "stop_to_close_ms",
      std::to_string(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stop_at).count()));

  auto answer = running.get();
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ((*answer)["stopped"], true);
  EXPECT_EQ((*answer)["text"], "partial text");
  EXPECT_EQ((*answer)["completionTokens"], 2); // one per delta
  EXPECT_EQ((*answer)["promptTokens"], 2);     // "Say hi": six characters
  EXPECT_EQ((*answer)["estimated"], true);
  EXPECT_EQ(joined_text(deltas.all()), "partial text");

  // Gone from the running streams: stopping again finds nothing, the id is free.
  EXPECT_EQ(*ask("dispatch_stop", Json{{"requestId", "s-stop"}}), false);
}

TEST(DispatchStream, ASilentServerEndsTheStream) {
  StreamServer server({Script{.pieces = {{0ms, sse_chunk("so far")}}, .hold = true}});
  Deltas deltas;
  StreamRequest request{DispatchRequest{"vllm", server.port(), "tiny", "Say hi"}, "s-silent", 300ms};
  auto answer = dispatch_local_stream(request, &deltas);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "Local model went silent for 0.3 s");
  EXPECT_EQ(joined_text(deltas.all()), "so far");
  EXPECT_TRUE(server.wait_for_close(5s));
}

TEST(DispatchStream, A400ToTheUsageOptionIsTriedOnceWithoutIt) {
  StreamServer server(
      {Script{.status = 400,
              .content_type = "application/json",
              .pieces = {{0ms, R"({"error":{"message":"Unrecognized request argument supplied: stream_options"}})"}}},
       Script{.pieces = {{0ms, sse_chunk("one")}, {0ms, sse_chunk(" two")}, {0ms, "data: [DONE]\n\n"}}}});
  auto answer = ask("dispatch_local_stream", stream_args("tgwui", server.port(), "s-retry"));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ((*answer)["text"], "one two");
  EXPECT_EQ((*answer)["completionTokens"], 2);
  EXPECT_EQ((*answer)["estimated"], true);
  const auto bodies = server.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[0].find("stream_options"), std::string::npos);
  EXPECT_EQ(bodies[1].find("stream_options"), std::string::npos);
  EXPECT_NE(bodies[1].find("\"stream\":true"), std::string::npos);
}

struct ErrorCase {
  const char *name;
  const char *command;
  const char *channel;
  std::vector<Script> scripts;
  const char *error; // {port} stands for the server's port
  ErrorKind kind = ErrorKind::None;
};
void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.name; }

class DispatchErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(DispatchErrors, ExactText) {
  const auto &c = GetParam();
  StreamServer server(c.scripts);
  Json args = stream_args(c.channel, server.port(), std::string("e-") + c.name);
  if (std::string_view(c.command) == "dispatch_local_request")
    args.erase("requestId");
  auto answer = ask(c.command, args);
  ASSERT_FALSE(answer.has_value()) << answer->dump();
  std::string expected = c.error;
  if (auto at = expected.find("{port}"); at != std::string::npos)
    expected.replace(at, 6, std::to_string(server.port()));
  EXPECT_EQ(answer.error().message, expected);
  EXPECT_EQ(answer.error().kind, c.kind);
}

Script json_reply(int status, std::string body) {
  return Script{.status = status, .content_type = "application/json", .pieces = {{0ms, std::move(body)}}};
}

const std::string cuda = R"({"error":{"message":"CUDA out of memory","type":"server_error","code":500}})";

INSTANTIATE_TEST_SUITE_P(
    Table, DispatchErrors,
    testing::Values(
        ErrorCase{"stream_500_with_the_servers_message",
                  "dispatch_local_stream",
                  "vllm",
                  {json_reply(500, cuda)},
                  "Local model error: 500 \u2014 CUDA out of memory"},
        ErrorCase{"request_500_with_the_servers_message",
                  "dispatch_local_request",
                  "vllm",
                  {json_reply(500, cuda)},
                  "Local model error: 500 \u2014 CUDA out of memory"},
        ErrorCase{"request_404_ollama_error_string",
                  "dispatch_local_request",
                  "ollama",
                  {json_reply(404, R"({"error":"model \"tiny\" not found, try pulling it first"})")},
                  "Local model error: 404 \u2014 model \"tiny\" not found, try pulling it first"},
        ErrorCase{"stream_422_detail",
                  "dispatch_local_stream",
                  "tgwui",
                  {json_reply(422, R"({"detail":"Field required"})")},
                  "Local model error: 422 \u2014 Field required"},
        ErrorCase{"stream_500_without_a_message",
                  "dispatch_local_stream",
                  "vllm",
                  {Script{.status = 500, .content_type = "text/plain", .pieces = {{0ms, "Internal Server Error"}}}},
                  "Local model error: 500"},
        ErrorCase{"stream_400_twice",
                  "dispatch_local_stream",
                  "vllm",
                  {json_reply(400, R"({"error":{"message":"bad"}})")},
                  "Local model error: 400 \u2014 bad"},
        ErrorCase{"stream_error_object_mid_stream",
                  "dispatch_local_stream",
                  "vllm",
                  {Script{.pieces = {{0ms, sse_chunk("a")}, {0ms, "data: " + cuda + "\n\n"}}}},
                  "Local model error: CUDA out of memory"},
        ErrorCase{"stream_malformed_chunk",
                  "dispatch_local_stream",
                  "vllm",
                  {Script{.pieces = {{0ms, "data: {\"choices\":\n\n"}}}},
                  "Bad response from local model: [json.exception.parse_error.101] parse error at line 1, column "
                  "12: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
        ErrorCase{"stream_redirect_to_a_blocked_port",
                  "dispatch_local_stream",
                  "vllm",
                  {Script{.status = 307,
                          .content_type = "text/plain",
                          .headers = {"Location: http://localhost:22/v1/chat/completions"}}},
                  "Local model unreachable on port {port}: Blocked by Port Director on redirect: Port 22 is standard "
                  "blocked"}));

TEST(DispatchStreamArgs, RefusedBeforeAnySocket) {
  struct Case {
    const char *name;
    Json args;
    const char *error;
    ErrorKind kind = ErrorKind::None;
  };
  const std::vector<Case> cases{
      {"blocked_port", stream_args("vllm", 22, "a-1"), "Blocked by Port Director: Port 22 is standard blocked",
       ErrorKind::PortBlocked},
      {"empty_id", stream_args("vllm", 8000, ""),
       "invalid args `requestId` for command `dispatch_local_stream`: expected a string of 1 to 64 characters"},
      {"id_too_long", stream_args("vllm", 8000, std::string(65, 'x')),
       "invalid args `requestId` for command `dispatch_local_stream`: expected a string of 1 to 64 characters"},
      {"id_not_a_string",
       [] {
         Json a = stream_args("vllm", 8000, "x");
         a["requestId"] = 5;
         return a;
       }(),
       "invalid args `requestId` for command `dispatch_local_stream`: invalid type: integer `5`, expected a string"},
      {"missing_id",
       [] {
         Json a = stream_args("vllm", 8000, "x");
         a.erase("requestId");
         return a;
       }(),
       "invalid args `requestId` for command `dispatch_local_stream`: missing field `requestId`"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = ask("dispatch_local_stream", c.args);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, c.error);
    EXPECT_EQ(answer.error().kind, c.kind);
  }
  EXPECT_EQ(*ask("dispatch_stop", Json{{"requestId", "never-started"}}), false);
}

} // namespace
} // namespace anvil::dispatch
