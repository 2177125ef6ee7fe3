// dispatch_local_request, unload_local_model, scan_local_ports and probe_local_port
// through the registry, against the stand-in runtime on loopback.
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/all_commands.h"
#include "dispatch/discovery.h"
#include "http/client.h"
#include "lib/registry.h"
#include "support/standin.h"

namespace anvil::dispatch {
namespace {

using test::SilentListener;
using test::StandinRuntime;

// Started once on first use and shared by every test in this file. Each test calls reset() first,
// so the requests it counts and the replies it queues are only its own.
StandinRuntime &runtime() {
  static auto instance = StandinRuntime::start();
  return *instance;
}

// The registry is built once, with every command registered, through a function-local static,
// which C++ initializes only once even across threads. That lets the four concurrent threads in
// CallsInFlightTogetherKeepTheirOwnAnswers share it. Each call gets a fresh Context with no event
// sink.
CommandResult call(const char *name, const Json &args) {
  static const Registry registry = [] {
    Registry r;
    register_all_commands(r);
    return r;
  }();
  Context ctx;
  return registry.call(name, args, ctx);
}

// Where a case points its request.
enum Target { Runtime = -1, Nothing = -2, Listener = -3 };

// Expected answers and errors name ports that are only known at run time. They are written with
// "{port}" and "{listener}" and filled in after the call.
struct Placeholders {
  uint16_t port;
  uint16_t listener;
  std::string fill(std::string text) const {
    // Every occurrence is replaced; 6 and 10 are the lengths of "{port}" and "{listener}". The
    // inserted text is digits only, so it can never rebuild a placeholder and the loop ends. For
    // example, with port 41234, "Port {port} answered 404" becomes "Port 41234 answered 404".
    for (size_t at; (at = text.find("{port}")) != std::string::npos;)
      text.replace(at, 6, std::to_string(port));
    for (size_t at; (at = text.find("{listener}")) != std::string::npos;)
      text.replace(at, 10, std::to_string(listener));
    return text;
  }
};

// Runs one case: sets the port (and the {listener} in any list), calls, and compares
// the answer's dump or the error (where '#' stands for digits of a timing).
struct Outcome {
  // The command's answer, or its error text.
  CommandResult result;
  // The ports this call actually used, kept so the expectation can be filled with the same
  // numbers.
  Placeholders at;
};

// The Target values are negative, so they never collide with a literal port given as a positive
// int (22, 8888, 5555). Runtime maps to the shared runtime's port, Nothing to a port from
// unused_port(), Listener to the silent listener's port, and any other value is cast and used as
// is.
Outcome run(const char *command, Json args, int target, const SilentListener &listener) {
  uint16_t port = target == Runtime    ? runtime().port()
                  : target == Nothing  ? test::unused_port()
                  : target == Listener ? listener.port()
                                       : static_cast<uint16_t>(target);
  // The args arrive by value, so setting the port here leaves the case table untouched.
  args["port"] = port;
  // Only entries equal to -3 become the listener's port. For example, {1234, -3} is sent as {1234,
  // <listener port>}. Any other number, including -1, is sent as written.
  if (args.contains("customBlocklist") && args["customBlocklist"].is_array())
    for (auto &p : args["customBlocklist"])
      if (p == Listener)
        p = listener.port();
  // The placeholders record the port just chosen, so "{port}" in the expectation matches what the
  // command was given.
  return Outcome{call(command, args), Placeholders{port, listener.port()}};
}

// An empty error means the case expects success and compares the exact JSON dump. Otherwise the
// case expects failure and compares the message.
void expect_outcome(const Outcome &o, const std::string &answer, const std::string &error) {
  if (error.empty()) {
    // ASSERT stops the test before the value is dereferenced when the call failed.
    ASSERT_TRUE(o.result.has_value()) << o.result.error();
    EXPECT_EQ(o.result->dump(), o.at.fill(answer));
  } else {
    // The streamed dump is only evaluated when this assertion fails, which is exactly when a value
    // exists to dereference.
    ASSERT_FALSE(o.result.has_value()) << o.result->dump();
    // Both placeholders are filled before matching. The filled text is printed next to the actual
    // error so a mismatch shows both.
    EXPECT_TRUE(test::matches(o.at.fill(error), o.result.error())) << "expected: " << o.at.fill(error) << "\n"
                                                                   << "actual:   " << o.result.error();
  }
}

// ---------------------------------------------------------------------------------
// What the runtime received.

struct ReceivedCase {
  // Used as the test's suffix by the name generator in the instantiation.
  const char *name;
  // Merged by args_with over the base channel, model and prompt.
  Json args; // without port
  // The path the runtime must have been sent.
  const char *path;
  // The exact request body bytes, so key order and number formatting (0.0, 1.0) are part of the
  // check.
  const char *raw_body;
};
// gtest prints just the case name for a failing parameter instead of a byte dump of the struct.
void PrintTo(const ReceivedCase &c, std::ostream *os) { *os << c.name; }

class DispatchSends : public testing::TestWithParam<ReceivedCase> {};

// Each case must produce exactly one POST with a JSON content type and no Authorization header.
// The SilentListener only fills run()'s parameter; a Runtime target never uses it.
TEST_P(DispatchSends, TheDialectsBody) {
  const auto &c = GetParam();
  runtime().reset();
  SilentListener unused;
  auto outcome = run("dispatch_local_request", c.args, Runtime, unused);
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
  auto requests = runtime().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], c.path);
  EXPECT_EQ(requests[0]["raw"], c.raw_body);
  EXPECT_EQ(requests[0]["headers"]["Content-Type"], "application/json");
  EXPECT_FALSE(requests[0]["headers"].contains("Authorization"));
}

// Starts from channel, model "llama3.2:3b" and prompt "Say hi". Each key of extra is added or
// overwrites. For example, {"maxTokens":4000} with "ollama" gives four keys.
Json args_with(Json extra, const char *channel) {
  Json args{{"channel", channel}, {"model", "llama3.2:3b"}, {"prompt", "Say hi"}};
  for (auto &[key, value] : extra.items())
    args[key] = value;
  return args;
}

// Read from the table: maxTokens 4000 is sent as 500, 0 stays 0, and absent becomes 200.
// Temperature -1 becomes 0.0, 3.5 becomes 2.0, and topP 1.4 becomes 1.0. Null knobs are left out.
// Only the exact channel "ollama" uses /api/chat with an options object; "Ollama" and the rest use
// /v1/chat/completions.
INSTANTIATE_TEST_SUITE_P(
    Table, DispatchSends,
    testing::Values(
        ReceivedCase{"ollama_budget_capped", args_with({{"maxTokens", 4000}}, "ollama"), "/api/chat",
                     R"({"model":"llama3.2:3b","messages":[{"role":"user","content":"Say hi"}],"stream":false,)"
                     R"("options":{"num_predict":500}})"},
        ReceivedCase{"ollama_budget_zero", args_with({{"maxTokens", 0}}, "ollama"), "/api/chat",
                     R"({"model":"llama3.2:3b","messages":[{"role":"user","content":"Say hi"}],"stream":false,)"
                     R"("options":{"num_predict":0}})"},
        ReceivedCase{"ollama_budget_absent", args_with(Json::object(), "ollama"), "/api/chat",
                     R"({"model":"llama3.2:3b","messages":[{"role":"user","content":"Say hi"}],"stream":false,)"
                     R"("options":{"num_predict":200}})"},
        ReceivedCase{"ollama_knobs_clamped", args_with({{"temperature", -1}, {"topP", 1.4}}, "ollama"), "/api/chat",
                     R"({"model":"llama3.2:3b","messages":[{"role":"user","content":"Say hi"}],"stream":false,)"
                     R"("options":{"num_predict":200,"temperature":0.0,"top_p":1.0}})"},
        ReceivedCase{"openai_budget_capped", args_with({{"maxTokens", 4000}}, "vllm"), "/v1/chat/completions",
                     R"({"model":"llama3.2:3b","max_tokens":500,"messages":[{"role":"user","content":"Say hi"}]})"},
        ReceivedCase{"openai_budget_zero", args_with({{"maxTokens", 0}}, "lmstudio"), "/v1/chat/completions",
                     R"({"model":"llama3.2:3b","max_tokens":0,"messages":[{"role":"user","content":"Say hi"}]})"},
        ReceivedCase{"openai_budget_absent", args_with(Json::object(), "tgwui"), "/v1/chat/completions",
                     R"({"model":"llama3.2:3b","max_tokens":200,"messages":[{"role":"user","content":"Say hi"}]})"},
        ReceivedCase{"openai_knobs_clamped", args_with({{"temperature", 3.5}, {"topP", 1.4}}, "local2"),
                     "/v1/chat/completions",
                     R"({"model":"llama3.2:3b","max_tokens":200,"messages":[{"role":"user","content":"Say hi"}],)"
                     R"("temperature":2.0,"top_p":1.0})"},
        ReceivedCase{
            "null_knobs_are_absent",
            args_with(
                {{"maxTokens", nullptr}, {"temperature", nullptr}, {"topP", nullptr}, {"customBlocklist", nullptr}},
                "local3"),
            "/v1/chat/completions",
            R"({"model":"llama3.2:3b","max_tokens":200,"messages":[{"role":"user","content":"Say hi"}]})"},
        ReceivedCase{"capital_ollama_speaks_openai", args_with(Json::object(), "Ollama"), "/v1/chat/completions",
                     R"({"model":"llama3.2:3b","max_tokens":200,"messages":[{"role":"user","content":"Say hi"}]})"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------
// What dispatch answers.

struct AnswerCase {
  // Test name suffix and printed label.
  const char *name;
  Json args; // without port; {listener} in customBlocklist is written as -3
  // A Target value or a literal port number.
  int target;
  // Replies queued on the runtime, taken in order. The keys used here are text, promptTokens,
  // completionTokens, status, json, html, body, redirect, redirectPort and chain.
  Json replies;
  // Compared against the exact dump of the result after placeholders are filled.
  std::string answer; // dump of the result, or empty
  std::string error;  // exact message ('#' = digits), or empty
};
void PrintTo(const AnswerCase &c, std::ostream *os) { *os << c.name; }

class DispatchAnswers : public testing::TestWithParam<AnswerCase> {};

// Besides the answer, every case must leave the silent listener with no connections.
TEST_P(DispatchAnswers, ResultOrExactMessage) {
  const auto &c = GetParam();
  runtime().reset();
  SilentListener listener;
  // The case is const, so a copy is made in which a redirectPort of -3 is replaced by this test's
  // listener port.
  Json replies = c.replies;
  for (auto &reply : replies)
    if (reply.value("redirectPort", 0) == Listener)
      reply["redirectPort"] = listener.port();
  runtime().reply_with(replies);
  auto outcome = run("dispatch_local_request", c.args, c.target, listener);
  expect_outcome(outcome, c.answer, c.error);
  // Cases that block the listener's port, first hop or redirect, must stop before connecting. Any
  // connection would fail this line.
  EXPECT_EQ(listener.connections(), 0);
}

// Shared base arguments for the answer cases; run() adds the port to its own copy.
const Json ollama = args_with(Json::object(), "ollama");
const Json vllm = args_with(Json::object(), "vllm");

// totalTokens is the sum of the two counts, for example 26 + 298 = 324. An empty object answers
// zeros and empty text. Five redirects in a chain are followed, but a sixth is returned as the
// status it carried: 307 when given, 302 otherwise. Ports 22 and 8888 are refused before any
// request.
INSTANTIATE_TEST_SUITE_P(
    Table, DispatchAnswers,
    testing::Values(
        AnswerCase{"ollama_reply", ollama, Runtime,
                   Json::array({{{"text", "Hi there ✓"}, {"promptTokens", 26}, {"completionTokens", 298}}}),
                   R"({"channel":"ollama","model":"llama3.2:3b","promptTokens":26,"completionTokens":298,)"
                   R"("totalTokens":324,"text":"Hi there ✓"})",
                   ""},
        AnswerCase{"openai_reply", vllm, Runtime,
                   Json::array({{{"text", "Hello"}, {"promptTokens", 9}, {"completionTokens", 12}}}),
                   R"({"channel":"vllm","model":"llama3.2:3b","promptTokens":9,"completionTokens":12,)"
                   R"("totalTokens":21,"text":"Hello"})",
                   ""},
        AnswerCase{"empty_object", vllm, Runtime, Json::array({{{"json", Json::object()}}}),
                   R"({"channel":"vllm","model":"llama3.2:3b","promptTokens":0,"completionTokens":0,)"
                   R"("totalTokens":0,"text":""})",
                   ""},
        AnswerCase{"empty_choices", vllm, Runtime,
                   Json::array({{{"json",
                                  {{"choices", Json::array()},
                                   {"usage", {{"prompt_tokens", 4}, {"completion_tokens", 0}}}}}}}),
                   R"({"channel":"vllm","model":"llama3.2:3b","promptTokens":4,"completionTokens":0,)"
                   R"("totalTokens":4,"text":""})",
                   ""},
        AnswerCase{"status_404", vllm, Runtime, Json::array({{{"status", 404}}}), "", "Local model error: 404"},
        AnswerCase{"status_500_with_json", ollama, Runtime,
                   Json::array({{{"status", 500}, {"json", {{"error", "oom"}}}}}), "",
                   "Local model error: 500 \u2014 oom"},
        AnswerCase{"html_page", vllm, Runtime, Json::array({{{"html", "<html>LM Studio</html>"}}}), "",
                   "Bad response from local model: [json.exception.parse_error.101] parse error at line 1, column 1: "
                   "syntax error while parsing value - invalid literal; last read: '<'"},
        AnswerCase{"empty_body", vllm, Runtime, Json::array({{{"body", ""}}}), "",
                   "Bad response from local model: [json.exception.parse_error.101] parse error at line 1, column 1: "
                   "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
        AnswerCase{"standard_port_first_hop", vllm, 22, Json::array(), "",
                   "Blocked by Port Director: Port 22 is standard blocked"},
        AnswerCase{"high_risk_first_hop", ollama, 8888, Json::array(), "",
                   "Blocked by Port Director: Port 8888 is high-risk"},
        AnswerCase{"user_blocked_first_hop", args_with({{"customBlocklist", {1234, Listener}}}, "vllm"), Listener,
                   Json::array(), "", "Blocked by Port Director: Port {listener} is user-blocked"},
        AnswerCase{"nothing_listening", vllm, Nothing, Json::array(), "",
                   "Local model unreachable on port {port}: Failed to connect to localhost port {port} after # ms: "
                   "Couldn't connect to server"},
        AnswerCase{"redirect_to_standard_port", vllm, Runtime, Json::array({{{"redirectPort", 25}}}), "",
                   "Local model unreachable on port {port}: Blocked by Port Director on redirect: Port 25 is standard "
                   "blocked"},
        AnswerCase{"redirect_to_user_blocked_port", args_with({{"customBlocklist", {Listener}}}, "ollama"), Runtime,
                   Json::array({{{"redirectPort", Listener}}}), "",
                   "Local model unreachable on port {port}: Blocked by Port Director on redirect: Port {listener} is "
                   "user-blocked"},
        AnswerCase{"redirect_off_loopback", vllm, Runtime,
                   Json::array({{{"redirect", "http://10.0.0.1:8080/v1/chat/completions"}, {"status", 307}}}), "",
                   "Local model unreachable on port {port}: Blocked by Port Director on redirect: Host 10.0.0.1 is not "
                   "on this machine"},
        AnswerCase{"redirect_to_a_name_elsewhere", vllm, Runtime,
                   Json::array({{{"redirect", "http://models.example.invalid/v1/chat/completions"}}}), "",
                   "Local model unreachable on port {port}: Blocked by Port Director on redirect: Host "
                   "models.example.invalid is not on this machine"},
        AnswerCase{"five_redirects_followed", vllm, Runtime,
                   Json::array({{{"chain", 5}, {"status", 307}},
                                {{"text", "made it"}, {"promptTokens", 1}, {"completionTokens", 2}}}),
                   R"({"channel":"vllm","model":"llama3.2:3b","promptTokens":1,"completionTokens":2,)"
                   R"("totalTokens":3,"text":"made it"})",
                   ""},
        AnswerCase{"sixth_redirect_is_final", vllm, Runtime, Json::array({{{"chain", 6}, {"status", 307}}}), "",
                   "Local model error: 307"},
        AnswerCase{"sixth_found_is_final", ollama, Runtime, Json::array({{{"chain", 6}}}), "",
                   "Local model error: 302"}),
    [](const auto &info) { return std::string(info.param.name); });

// A redirect from the IPv4 runtime to a second runtime on ::1 must be followed, so ::1 counts as
// this machine.
TEST(DispatchAnswers, RedirectToIpv6LoopbackIsFollowed) {
  std::unique_ptr<StandinRuntime> v6;
  // start throws where the host has no IPv6 loopback; the test is then skipped rather than failed.
  try {
    v6 = StandinRuntime::start("::1");
  } catch (const std::exception &e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  // Queued before the redirect is set, so the second hop finds its answer waiting.
  v6->reply_with(Json::array({{{"text", "from ::1"}, {"promptTokens", 1}, {"completionTokens", 1}}}));
  runtime().reset();
  // The only reply on the main runtime is a 307 to the ::1 runtime's completions URL.
  runtime().reply_with(Json::array({{{"redirect", v6->url("/v1/chat/completions")}, {"status", 307}}}));
  SilentListener unused;
  auto outcome = run("dispatch_local_request", vllm, Runtime, unused);
  expect_outcome(outcome,
                 R"({"channel":"vllm","model":"llama3.2:3b","promptTokens":1,"completionTokens":1,"totalTokens":2,)"
                 R"("text":"from ::1"})",
                 "");
}

// Arguments that fail parsing must return the parser's message and never reach the runtime.
TEST(DispatchAnswers, BadArgumentsSendNothing) {
  runtime().reset();
  struct Row {
    Json args;
    const char *error;
  };
  // The rows are, in order: missing port, negative maxTokens, a string temperature, and missing
  // prompt. Each message names the offending field.
  const Row rows[] = {
      {Json{{"channel", "vllm"}, {"model", "m"}, {"prompt", "p"}},
       "invalid args `port` for command `dispatch_local_request`: missing field `port`"},
      {Json{{"channel", "vllm"}, {"port", runtime().port()}, {"model", "m"}, {"prompt", "p"}, {"maxTokens", -1}},
       "invalid args `maxTokens` for command `dispatch_local_request`: invalid value: integer `-1`, expected u32"},
      {Json{{"channel", "vllm"}, {"port", runtime().port()}, {"model", "m"}, {"prompt", "p"}, {"temperature", "hot"}},
       "invalid args `temperature` for command `dispatch_local_request`: invalid type: string \"hot\", expected f32"},
      {Json{{"channel", "vllm"}, {"port", runtime().port()}, {"model", "m"}},
       "invalid args `prompt` for command `dispatch_local_request`: missing field `prompt`"},
  };
  // Each call must fail with exactly its row's message.
  for (const auto &row : rows) {
    auto result = call("dispatch_local_request", row.args);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), row.error);
  }
  // Checked after every row has run, so no bad call sent a request.
  EXPECT_EQ(runtime().requests().size(), 0u);
}

// Four calls run at once on separate threads, each with its own model name. Every answer must
// carry its own channel and model.
TEST(DispatchAnswers, CallsInFlightTogetherKeepTheirOwnAnswers) {
  runtime().reset();
  // A half-second default delay keeps the calls open long enough to overlap.
  runtime().control(Json{{"default", {{"delay", 0.5}, {"text", "ok"}}}});
  // Sized before the threads start, so each thread writes only its own slot and no lock is needed.
  std::vector<CommandResult> results(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&results, i] {
      // Odd indexes use "ollama" and even ones "vllm", so both request shapes are in flight
      // together.
      results[i] = call("dispatch_local_request", Json{{"channel", i % 2 ? "ollama" : "vllm"},
                                                       {"port", runtime().port()},
                                                       {"model", fmt::format("model-{}", i)},
                                                       {"prompt", "one two three"}});
    });
  // All threads are joined before the results are read.
  for (auto &t : threads)
    t.join();
  // The runtime reports 3 prompt tokens and 1 completion token for each call, for a total of 4.
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i].has_value()) << results[i].error();
    EXPECT_EQ(results[i]->dump(), fmt::format(R"({{"channel":"{}","model":"model-{}","promptTokens":3,)"
                                              R"("completionTokens":1,"totalTokens":4,"text":"ok"}})",
                                              i % 2 ? "ollama" : "vllm", i));
  }
  // Exactly one request per call reached the runtime.
  EXPECT_EQ(runtime().requests().size(), results.size());
}

// ---------------------------------------------------------------------------------
// unload_local_model

struct UnloadCase {
  // Test name suffix and printed label.
  const char *name;
  Json args; // without port
  // A Target value or a literal port.
  int target;
  // Replies queued on the runtime.
  Json replies;
  // "true", "false", or empty when an error is expected.
  std::string answer;
  std::string error;
  // Compared as an int against the number of requests the runtime recorded.
  int requests; // what the runtime saw
};
void PrintTo(const UnloadCase &c, std::ostream *os) { *os << c.name; }

class Unload : public testing::TestWithParam<UnloadCase> {};

// Only the exact channel "ollama" sends an unload. Other channels answer false without contacting
// anything.
TEST_P(Unload, AsksOnlyOllama) {
  const auto &c = GetParam();
  runtime().reset();
  runtime().reply_with(c.replies);
  SilentListener listener;
  auto outcome = run("unload_local_model", c.args, c.target, listener);
  expect_outcome(outcome, c.answer, c.error);
  auto requests = runtime().requests();
  // The count is checked before indexing, so requests[0] below exists.
  ASSERT_EQ(static_cast<int>(requests.size()), c.requests);
  // Only a successful unload checks what was sent: a POST-style body to /api/generate with
  // keep_alive set to 0.
  if (c.answer == "true") {
    EXPECT_EQ(requests[0]["path"], "/api/generate");
    EXPECT_EQ(requests[0]["raw"], R"({"model":"llama3.2:3b","keep_alive":0})");
  }
}

// Base arguments for the unload cases that do send a request.
const Json unload_ollama{{"channel", "ollama"}, {"model", "llama3.2:3b"}};

// A non-Ollama channel on blocked port 22 still answers false, because nothing is sent. A
// customBlocklist of {-1} is sent as written and the unload still succeeds. A redirect to port 25
// fails after the first request, so 1 request is counted.
INSTANTIATE_TEST_SUITE_P(
    Table, Unload,
    testing::Values(
        UnloadCase{"ollama_accepts", unload_ollama, Runtime, Json::array(), "true", "", 1},
        UnloadCase{"other_channel_sends_nothing", Json{{"channel", "vllm"}, {"model", "m"}}, Runtime, Json::array(),
                   "false", "", 0},
        UnloadCase{"capital_ollama_sends_nothing", Json{{"channel", "Ollama"}, {"model", "m"}}, Runtime, Json::array(),
                   "false", "", 0},
        UnloadCase{"other_channel_on_blocked_port", Json{{"channel", "lmstudio"}, {"model", "m"}}, 22, Json::array(),
                   "false", "", 0},
        UnloadCase{"operator_list_ignored",
                   Json{{"channel", "ollama"}, {"model", "llama3.2:3b"}, {"customBlocklist", {Runtime}}}, Runtime,
                   Json::array(), "true", "", 1},
        UnloadCase{"refused", unload_ollama, Runtime, Json::array({{{"status", 500}}}), "",
                   "Ollama refused the unload: 500", 1},
        UnloadCase{"standard_port", unload_ollama, 22, Json::array(), "",
                   "Blocked by Port Director: Port 22 is standard blocked", 0},
        UnloadCase{"nothing_listening", unload_ollama, Nothing, Json::array(), "",
                   "Could not reach Ollama on port {port}: Failed to connect to localhost port {port} after # ms: "
                   "Couldn't connect to server",
                   0},
        UnloadCase{
            "redirect_to_standard_port", unload_ollama, Runtime, Json::array({{{"redirectPort", 25}, {"status", 307}}}),
            "",
            "Could not reach Ollama on port {port}: Blocked by Port Director on redirect: Port 25 is standard blocked",
            1}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------
// Discovery

TEST(Scan, ReadsEachRuntimeInTurn) {
  // All four entries below point at this one runtime, so the four queued replies are handed out
  // one per runtime in scan order.
  runtime().reset();
  // First, an Ollama-style list whose "data" must be ignored. Then a 404, an HTML page, and an
  // OpenAI-style list with a numeric id.
  runtime().reply_with(Json::array({
      {{"json", {{"models", {{{"name", "a:1"}}, {{"name", "b:2"}}}}, {"data", {{{"id", "ignored"}}}}}}},
      {{"status", 404}},
      {{"html", "<html>hello</html>"}},
      {{"json", {{"object", "list"}, {"data", {{{"id", "x"}}, {{"id", 7}}, {{"id", "y"}}}}}}},
  }));
  const uint16_t port = runtime().port();
  // Fields here are id, label, port and the path asked.
  const KnownRuntime runtimes[] = {
      {"ollama", "Ollama", port, "api/tags"},
      {"lmstudio", "LM Studio", port, "v1/models"},
      {"vllm", "vLLM", port, "v1/models"},
      {"tgwui", "Text Gen WebUI", port, "v1/models"},
  };
  // The 404 marks LM Studio offline. The HTML page leaves vLLM online with no models. The numeric
  // id 7 is dropped from the Text Gen WebUI list.
  auto results = scan_runtimes(runtimes);
  ASSERT_TRUE(results.has_value()) << results.error();
  Json out = Json::array();
  for (const auto &r : *results)
    out.push_back(to_json(r));
  EXPECT_EQ(out.dump(),
            fmt::format(R"([{{"id":"ollama","label":"Ollama","port":{0},"online":true,"models":["a:1","b:2"]}},)"
                        R"({{"id":"lmstudio","label":"LM Studio","port":{0},"online":false,"models":[]}},)"
                        R"({{"id":"vllm","label":"vLLM","port":{0},"online":true,"models":[]}},)"
                        R"({{"id":"tgwui","label":"Text Gen WebUI","port":{0},"online":true,"models":["x","y"]}}])",
                        port));
  // The runtimes are asked one after another, with one GET each.
  std::vector<std::string> paths;
  for (const auto &r : runtime().requests())
    paths.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  EXPECT_EQ(paths, (std::vector<std::string>{"GET /api/tags", "GET /v1/models", "GET /v1/models", "GET /v1/models"}));
}

// Three ways to get no answer: a reply delayed 3 seconds, a listener that accepts and stays
// silent, and a port with nothing on it. Each must come back offline with no models.
TEST(Scan, SlowOrSilentRuntimesAreOffline) {
  runtime().reset();
  runtime().reply_with(Json::array({{{"delay", 3}}}));
  SilentListener silent;
  const KnownRuntime runtimes[] = {
      {"ollama", "Ollama", runtime().port(), "api/tags"},
      {"lmstudio", "LM Studio", silent.port(), "v1/models"},
      {"vllm", "vLLM", test::unused_port(), "v1/models"},
  };
  auto results = scan_runtimes(runtimes);
  ASSERT_TRUE(results.has_value()) << results.error();
  ASSERT_EQ(results->size(), 3u);
  for (const auto &r : *results) {
    EXPECT_FALSE(r.online) << r.id;
    EXPECT_TRUE(r.models.empty()) << r.id;
  }
}

// A stock Text Gen WebUI answers its API on the fallback port only; a runtime found
// on neither port is reported on its default one.
TEST(Scan, FallbackPortIsAskedWhenTheDefaultGivesNoAnswer) {
  // The one queued reply is for the fallback request. The default port is dead, so it never asks.
  runtime().reset();
  runtime().reply_with(Json::array({{{"json", {{"data", {{{"id", "tg"}}}}}}}}));
  // Used as the default port of both entries.
  const uint16_t dead = test::unused_port();
  // The fifth field is the fallback port. Text Gen WebUI falls back to the runtime, while vLLM's
  // fallback is another unused port.
  const KnownRuntime runtimes[] = {
      {"tgwui", "Text Gen WebUI", dead, "v1/models", runtime().port()},
      {"vllm", "vLLM", dead, "v1/models", test::unused_port()},
  };
  // The scan itself must succeed even though neither default port answers.
  auto results = scan_runtimes(runtimes);
  ASSERT_TRUE(results.has_value()) << results.error();
  Json out = Json::array();
  for (const auto &r : *results)
    out.push_back(to_json(r));
  // Text Gen WebUI is reported on the runtime's port, where it was found. vLLM is reported on the
  // dead default.
  EXPECT_EQ(out.dump(),
            fmt::format(R"([{{"id":"tgwui","label":"Text Gen WebUI","port":{},"online":true,"models":["tg"]}},)"
                        R"({{"id":"vllm","label":"vLLM","port":{},"online":false,"models":[]}}])",
                        runtime().port(), dead));
  // Only the Text Gen WebUI fallback reached the runtime.
  EXPECT_EQ(runtime().requests().size(), 1u);
}

// Any response, or any error other than a refused connection, counts as someone listening. A 500
// ms timeout is therefore counted as listening too.
bool someone_listens_on(uint16_t port) {
  // A short limit keeps the pre-check quick.
  auto client = http::Client::create({.time_limit = std::chrono::milliseconds(500)});
  auto response = client->send(http::Request{http::Method::Get, fmt::format("http://localhost:{}/", port)});
  return response.has_value() || response.error().message.find("Couldn't connect") == std::string::npos;
}

// The command runs against the real default ports. The test skips when any of them, or any
// non-zero fallback, is in use on this host.
TEST(Scan, WithNothingRunningAllFourAreOfflineInOrder) {
  for (const auto &known : known_runtimes)
    for (uint16_t port : {known.port, known.fallback_port})
      if (port != 0 && someone_listens_on(port))
        GTEST_SKIP() << "something listens on port " << port << " here";
  // Takes no arguments and scans the built-in list.
  auto result = call("scan_local_ports", Json::object());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->dump(), R"([{"id":"ollama","label":"Ollama","port":11434,"online":false,"models":[]},)"
                            R"({"id":"lmstudio","label":"LM Studio","port":1234,"online":false,"models":[]},)"
                            R"({"id":"vllm","label":"vLLM","port":8000,"online":false,"models":[]},)"
                            R"({"id":"tgwui","label":"Text Gen WebUI","port":7860,"online":false,"models":[]}])");
}

// Table case for probe_local_port.
struct ProbeCase {
  const char *name;
  const char *id;
  // A Target value or a literal port.
  int target;
  Json replies;
  std::string answer;
  std::string error;
  // nullptr means the runtime must have received no request at all.
  const char *path; // what the runtime was asked, or nullptr for nothing
};
void PrintTo(const ProbeCase &c, std::ostream *os) { *os << c.name; }

class Probe : public testing::TestWithParam<ProbeCase> {};

// Only an id and the port are sent. The label and the path asked both follow from the id.
TEST_P(Probe, ConfirmsOrExplains) {
  const auto &c = GetParam();
  runtime().reset();
  runtime().reply_with(c.replies);
  SilentListener listener;
  auto outcome = run("probe_local_port", Json{{"id", c.id}}, c.target, listener);
  expect_outcome(outcome, c.answer, c.error);
  auto requests = runtime().requests();
  // Blocked ports and unreachable targets must stop before any request reaches the runtime.
  if (c.path == nullptr) {
    EXPECT_EQ(requests.size(), 0u);
  } else {
    // At least one request is required. Only the first is checked, which is a body-less GET on the
    // expected path.
    ASSERT_GE(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["path"], c.path);
    EXPECT_EQ(requests[0]["raw"], "");
  }
}

// With no reply queued, the runtime answers with the two models shown. An unknown id, or "Ollama"
// with a capital O, gets the label "Local Endpoint" and /v1/models. An HTML page or an empty list
// reads as "no models loaded". A silent listener times out, and redirects off port or off host are
// blocked after the first request.
INSTANTIATE_TEST_SUITE_P(
    Table, Probe,
    testing::Values(
        ProbeCase{
            "ollama", "ollama", Runtime, Json::array(),
            R"({"id":"ollama","label":"Ollama","port":{port},"online":true,"models":["llama3.2:3b","qwen2.5:7b"]})", "",
            "/api/tags"},
        ProbeCase{
            "lmstudio", "lmstudio", Runtime, Json::array(),
            R"({"id":"lmstudio","label":"LM Studio","port":{port},"online":true,"models":["llama3.2:3b","qwen2.5:7b"]})",
            "", "/v1/models"},
        ProbeCase{"generic_channel", "local2", Runtime, Json::array({{{"json", {{"data", {{{"id", "phi-3"}}}}}}}}),
                  R"({"id":"local2","label":"Local Endpoint","port":{port},"online":true,"models":["phi-3"]})", "",
                  "/v1/models"},
        ProbeCase{"ids_are_case_sensitive", "Ollama", Runtime, Json::array({{{"json", {{"data", {{{"id", "m"}}}}}}}}),
                  R"({"id":"Ollama","label":"Local Endpoint","port":{port},"online":true,"models":["m"]})", "",
                  "/v1/models"},
        ProbeCase{"html_page", "vllm", Runtime, Json::array({{{"html", "<html>vLLM</html>"}}}), "",
                  "vLLM is on port {port} but has no models loaded.", "/v1/models"},
        ProbeCase{"no_models", "tgwui", Runtime, Json::array({{{"json", {{"data", Json::array()}}}}}), "",
                  "Text Gen WebUI is on port {port} but has no models loaded.", "/v1/models"},
        ProbeCase{"empty_object", "local3", Runtime, Json::array({{{"json", Json::object()}}}), "",
                  "Local Endpoint is on port {port} but has no models loaded.", "/v1/models"},
        ProbeCase{"status_404", "lmstudio", Runtime, Json::array({{{"status", 404}}}), "",
                  "Port {port} answered 404 — is that the right port?", "/v1/models"},
        ProbeCase{"standard_port", "local2", 22, Json::array(), "",
                  "Blocked by Port Director: Port 22 is standard blocked", nullptr},
        ProbeCase{"high_risk_port", "ollama", 5555, Json::array(), "",
                  "Blocked by Port Director: Port 5555 is high-risk", nullptr},
        ProbeCase{"nothing_listening", "ollama", Nothing, Json::array(), "",
                  "Nothing answered on port {port}: Failed to connect to localhost port {port} after # ms: Couldn't "
                  "connect to server",
                  nullptr},
        ProbeCase{"silent_listener_times_out", "ollama", Listener, Json::array(), "",
                  "Nothing answered on port {port}: Operation timed out after # milliseconds with # bytes received",
                  nullptr},
        ProbeCase{"redirect_to_standard_port", "ollama", Runtime, Json::array({{{"redirectPort", 25}}}), "",
                  "Nothing answered on port {port}: Blocked by Port Director on redirect: Port 25 is standard blocked",
                  "/api/tags"},
        ProbeCase{"redirect_off_loopback", "vllm", Runtime,
                  Json::array({{{"redirect", "http://192.0.2.10/v1/models"}}}), "",
                  "Nothing answered on port {port}: Blocked by Port Director on redirect: Host 192.0.2.10 is not on "
                  "this machine",
                  "/v1/models"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace anvil::dispatch
