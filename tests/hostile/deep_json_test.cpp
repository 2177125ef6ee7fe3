// A document nested far too deep, through every caller that parses outside text.
// Each caller runs in a child process: the answer must be the caller's usual error
// (or the damaged part left out), and no child may end by a signal.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "child.h"
#include "commands/all_commands.h"
#include "lib/config.h"
#include "lib/registry.h"
#include "support/standin.h"
#include "winstate/winstate.h"

namespace anvil {
namespace {

// 60,000 levels followed by a sibling member: about 120 kB, within one argument's size.
std::string deep_document() {
  // Length traced: 5 bytes before the brackets, 60,000 of each bracket, 7 after, 120,012 bytes,
  // far past the 128-level bound the parse case expects.
  constexpr std::size_t depth = 60'000;
  return R"({"a":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"b":1})";
}

std::string record_line(const std::string &id) {
  return R"({"id":")" + id +
         R"(","created_at":"2025-01-31T12:00:00.000Z","session_id":"s","model":"m","event_type":"token_tick",)"
         R"("tokens_consumed":1.0,"cost_usd":0.0,"rft_level":1,"wandb_mode":"LOCAL"})";
}

// Success gives the result's JSON text; failure gives its message prefixed with "error: ", which
// the expected strings match.
std::string answer(const CommandResult &result) { return result ? result->dump() : "error: " + result.error(); }

// A fresh registry with every command is built per call, so no state carries between calls in one
// child.
CommandResult call(const char *name, const Json &args) {
  Registry registry;
  register_all_commands(registry);
  Context ctx;
  return registry.call(name, args, ctx);
}

test::StandinRuntime &runtime() {
  // Started once per process on first use; the test body calls it before forking so every child
  // shares the parent's instance and port.
  static auto instance = test::StandinRuntime::start();
  return *instance;
}

struct DeepCase {
  const char *name;
  std::function<std::string()> work; // runs in the child
  // A function, because the probe case's message contains the port, known only once the runtime
  // runs.
  std::function<std::string()> expected;
};
// Lets gtest name a failing case by its name instead of printing the struct's bytes.
void PrintTo(const DeepCase &c, std::ostream *os) { *os << c.name; }

class DeepDocument : public testing::TestWithParam<DeepCase> {};

TEST_P(DeepDocument, GivesTheCallersErrorWithoutCrashing) {
  const auto &c = GetParam();
  runtime(); // started here, so this process ends it
  // Made before the fork, so the child inherits XDG_DATA_HOME pointing at the scratch directory,
  // which the ledger and window-state cases read.
  test::ScratchData scratch;
  auto outcome = test::in_child(c.work);
  ASSERT_FALSE(outcome.timed_out);
  // When not exited, status is the signal number (see collect).
  ASSERT_TRUE(outcome.exited) << "ended by signal " << outcome.status;
  EXPECT_EQ(outcome.text, c.expected());
}

INSTANTIATE_TEST_SUITE_P(
    Callers, DeepDocument,
    testing::Values(
        DeepCase{"parse",
                 [] {
                   auto parsed = parse_json(deep_document());
                   return parsed ? std::string("parsed") : parsed.error();
                 },
                 [] { return std::string("nested deeper than 128 levels"); }},
        DeepCase{
            "model_reply",
            [] {
              runtime().reply_with(Json::array({{{"body", deep_document()}, {"contentType", "application/json"}}}));
              return answer(call("dispatch_local_request",
                                 {{"channel", "vllm"}, {"model", "m"}, {"prompt", "hi"}, {"port", runtime().port()}}));
            },
            [] { return std::string("error: Bad response from local model: nested deeper than 128 levels"); }},
        DeepCase{
            "probe_reply",
            [] {
              runtime().reply_with(Json::array({{{"body", deep_document()}, {"contentType", "application/json"}}}));
              // A deep reply to the probe counts as a server with no models, not as a parse error.
              return answer(call("probe_local_port", {{"id", "custom"}, {"port", runtime().port()}}));
            },
            [] {
              return fmt::format("error: Local Endpoint is on port {} but has no models loaded.", runtime().port());
            }},
        DeepCase{"ledger_line",
                 [] {
                   auto dir = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / std::string(config::app_id());
                   std::filesystem::create_directories(dir);
                   // A valid line, the deep document, then another valid line; the expected answer
                   // is null for the delete of "one" and a page holding only "two" with a total of
                   // 1.
                   std::ofstream(dir / "telemetry.jsonl") << record_line("one") << "\n"
                                                          << deep_document() << "\n"
                                                          << record_line("two") << "\n";
                   auto deleted = call("delete_telemetry_event", {{"id", "one"}});
                   auto page = call("read_telemetry", {{"offset", 0}, {"limit", 10}});
                   return answer(deleted) + " " +
                          (page ? (*page)["rows"][0]["id"].dump() + " " + (*page)["total"].dump() : page.error());
                 },
                 [] { return std::string("null \"two\" 1"); }},
        DeepCase{"window_state_file",
                 [] {
                   auto path = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "window-state.json";
                   std::ofstream(path) << deep_document();
                   return std::string(winstate::load(path) ? "restored" : "ignored");
                 },
                 [] { return std::string("ignored"); }}));

// A reply that is not UTF-8: the error quotes what the parser stopped at, and that
// text crosses the bridge, so it arrives with the bad bytes replaced.
TEST(HostileReply, ErrorTextIsValidUtf8) {
  // Only the error path is checked here: the result must fail, and the quoted last-read text is
  // the UTF-8 replacement character.
  runtime().reply_with(Json::array({{{"bytes", "\u00ff\u00fe{}"}}}));
  auto result = call("dispatch_local_request",
                     {{"channel", "vllm"}, {"model", "m"}, {"prompt", "hi"}, {"port", runtime().port()}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Bad response from local model: [json.exception.parse_error.101] parse error at line 1, "
                            "column 1: syntax error while parsing value - invalid literal; last read: '\xEF\xBF\xBD'");
}

#ifdef ANVIL_BINARY
// The headless runner: every error exits 1, and the message does not echo the input.
TEST(DeepDocument, RunnerArgumentsExitOneWithShortMessage) {
  // The runner, started through execv, inherits this process's environment and so writes under the
  // scratch directory.
  test::ScratchData scratch;
  struct Case {
    std::string args;
    std::string expected;
  };
  // The second case is an unterminated object holding 100,000 characters; the message gives the
  // column but does not repeat the text.
  const Case cases[] = {
      {deep_document(), "bastion-anvil: the arguments are not valid JSON: nested deeper than 128 levels\n"},
      {"{\"a\":\"" + std::string(100'000, 'x') + "\"",
       "bastion-anvil: the arguments are not valid JSON: [json.exception.parse_error.101] parse error at line 1, "
       "column 100008: syntax error while parsing object - unexpected end of input; expected '}'\n"},
  };
  for (const auto &c : cases) {
    auto outcome = test::run_program({ANVIL_BINARY, "invoke", "default_blocked_ports", c.args});
    ASSERT_TRUE(outcome.exited) << "ended by signal " << outcome.status;
    // Every refusal exits 1, with the one-line message on stderr and nothing on stdout.
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.errors, c.expected);
    EXPECT_EQ(outcome.text, "");
  }
}
#endif

} // namespace
} // namespace anvil
