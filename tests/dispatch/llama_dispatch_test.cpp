// dispatch_local_request and discovery against llama.cpp's real llama-server with the
// tiny generated model: what the stand-in runtime only imitates (the request body's
// budget honoured by a real generator, real usage counts, a real model list).
// Skipped, saying why, when scripts/setup-llama.sh has not built the server.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "command_calls.h"
#include "dispatch/discovery.h"
#include "lib/utf8.h"
#include "llama_suite.h"

namespace anvil::dispatch {
namespace {

using test_calls::call;

class LlamaDispatch : public LlamaSuite {};

struct BudgetCase {
  const char *name;
  const char *channel;
  std::optional<uint32_t> max_tokens;
  uint64_t completion_tokens; // what the server generates
};

TEST_F(LlamaDispatch, OpenAiChannelsGetTheBudgetedReplyWithCounts) {
  const BudgetCase cases[] = {
      {"a small budget", "vllm", 8, 8},
      {"the generic channel", "local2", 1, 1},
      {"no budget: the default", "lmstudio", std::nullopt, 200},
      {"over the cap: the cap", "tgwui", 900, 500},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Json args{
        {"channel", c.channel}, {"port", server().port()}, {"model", "tiny-chat"}, {"prompt", "Name three rivers."}};
    if (c.max_tokens)
      args["maxTokens"] = *c.max_tokens;
    auto reply = call("dispatch_local_request", args);
    ASSERT_TRUE(reply.has_value()) << reply.error() << "\n" << server().log();
    const Json &r = *reply;
    EXPECT_EQ(r["channel"], c.channel);
    EXPECT_EQ(r["model"], "tiny-chat");
    EXPECT_EQ(r["completionTokens"], c.completion_tokens);
    // The ChatML prompt with its markers is longer than the words typed.
    EXPECT_GT(r["promptTokens"].get<uint64_t>(), 5u);
    EXPECT_EQ(r["totalTokens"], r["promptTokens"].get<uint64_t>() + r["completionTokens"].get<uint64_t>());
    const std::string text = r["text"].get<std::string>();
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(is_valid_utf8(text)) << text;
  }
}

TEST_F(LlamaDispatch, OllamaChannelFindsNoOllamaRoutes) {
  // The dialect follows the channel name alone: "ollama" posts to /api/chat, which
  // llama-server does not serve.
  auto reply = call("dispatch_local_request", Json{{"channel", "ollama"},
                                                   {"port", server().port()},
                                                   {"model", "tiny-chat"},
                                                   {"prompt", "hello"},
                                                   {"maxTokens", 4}});
  ASSERT_FALSE(reply.has_value()) << reply->dump();
  EXPECT_TRUE(reply.error().starts_with("Local model error: 404")) << reply.error();
}

TEST_F(LlamaDispatch, DiscoveryListsTheServedModel) {
  auto probed = probe_local_port(server().port(), "vllm");
  ASSERT_TRUE(probed.has_value()) << probed.error();
  EXPECT_EQ(
      to_json(*probed).dump(),
      fmt::format(R"({{"id":"vllm","label":"vLLM","port":{},"online":true,"models":["tiny-chat"]}})", server().port()));

  const KnownRuntime here[] = {{"vllm", "vLLM", server().port(), "v1/models"}};
  auto scanned = scan_runtimes(here);
  ASSERT_TRUE(scanned.has_value()) << scanned.error();
  ASSERT_EQ(scanned->size(), 1u);
  EXPECT_EQ(to_json((*scanned)[0]).dump(), to_json(*probed).dump());
}

} // namespace
} // namespace anvil::dispatch
