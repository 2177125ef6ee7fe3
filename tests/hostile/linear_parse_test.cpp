// Outside text of growing size and every shape costs work linear in its size: each
// parse runs in a child process under a CPU-time limit far above what a linear parse
// needs and far below what a quadratic one would (a million distinct keys took the
// old ordered-object parse hours), and under an address-space limit of a small
// multiple of the reply. A child that passes a limit ends by a signal or fails to
// allocate, and the test names the shape and the size.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include "child.h"
#include "commands/all_commands.h"
#include "dispatch/reply.h"
#include "lib/json.h"
#include "lib/registry.h"
#include "support/reply_shapes.h"
#include "support/standin.h"

namespace anvil {
namespace {

constexpr std::size_t mb = 1u << 20;

using test_support::reply_shapes;
using test_support::ReplyShape;

void limit_cpu_seconds(rlim_t seconds) {
  const rlimit limit{seconds, seconds};
  ::setrlimit(RLIMIT_CPU, &limit);
}

// What the child's address space holds now, in bytes.
std::size_t address_space() {
  std::size_t pages = 0;
  if (std::FILE *f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%zu", &pages) != 1)
      pages = 0;
    std::fclose(f);
  }
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

void limit_address_space(std::size_t extra) {
  const rlim_t bytes = address_space() + extra;
  const rlimit limit{bytes, bytes};
  ::setrlimit(RLIMIT_AS, &limit);
}

std::string read_answer(const Expected<dispatch::ChatReply> &reply) {
  return reply ? fmt::format("{} {} {}", reply->prompt_tokens, reply->completion_tokens, reply->text)
               : "error: " + reply.error();
}

// Twenty CPU seconds: a linear parse of the largest size here takes well under one
// even on a slow machine; the quadratic one needed minutes for a twentieth of it.
constexpr rlim_t cpu_limit = 20;

class ReplyShapes : public testing::TestWithParam<ReplyShape> {};

TEST_P(ReplyShapes, EverySizeIsReadUnderTheCpuLimit) {
  const auto &shape = GetParam();
  for (std::size_t size : {1 * mb, 4 * mb, 16 * mb}) {
    SCOPED_TRACE(fmt::format("{} bytes", size));
    auto outcome = test::in_child(
        [&] {
          const std::string text = shape.make(size);
          limit_cpu_seconds(cpu_limit);
          return read_answer(dispatch::read_ollama_chat_reply(text));
        },
        std::chrono::seconds(120));
    ASSERT_FALSE(outcome.timed_out);
    ASSERT_TRUE(outcome.exited) << "ended by signal " << outcome.status << " (SIGXCPU is the CPU limit)";
    EXPECT_EQ(outcome.text, "0 7 ok");
  }
}

// 63 MB, the largest reply the client takes: memory stays a small multiple of it
// (the reply, a padded copy, and the parser's index of its structure).
TEST_P(ReplyShapes, TheLargestReplyStaysWithinASmallMultipleOfItsSize) {
  const auto &shape = GetParam();
  auto outcome = test::in_child(
      [&] {
        const std::string text = shape.make(63 * mb);
        limit_cpu_seconds(cpu_limit);
        limit_address_space(10 * text.size());
        return read_answer(dispatch::read_ollama_chat_reply(text));
      },
      std::chrono::seconds(120));
  ASSERT_FALSE(outcome.timed_out);
  ASSERT_TRUE(outcome.exited) << "ended by signal " << outcome.status;
  EXPECT_EQ(outcome.text, "0 7 ok");
}

INSTANTIATE_TEST_SUITE_P(Table, ReplyShapes, testing::ValuesIn(reply_shapes),
                         [](const auto &info) { return std::string(info.param.name); });

// A million distinct keys, through each reader and through the one parse of other
// outside text (arguments, ledger lines, settings files).
TEST(MillionKeys, EveryReaderAnswersUnderTheCpuLimit) {
  const auto text_of = [](std::size_t keys, std::string_view first) {
    std::string text = "{" + std::string(first);
    text.reserve(keys * 16);
    for (std::size_t i = 0; i < keys; ++i)
      text += fmt::format(R"(,"k{}":{})", i, i);
    return text + "}";
  };
  struct Case {
    const char *name;
    std::function<std::string()> work;
    std::string expected;
  };
  const Case cases[] = {
      {"ollama_chat",
       [&] {
         const auto text = text_of(1'000'000, R"("eval_count":7)");
         limit_cpu_seconds(cpu_limit);
         return read_answer(dispatch::read_ollama_chat_reply(text));
       },
       "0 7 "},
      {"openai_chat",
       [&] {
         const auto text = text_of(1'000'000, R"("usage":{"prompt_tokens":5})");
         limit_cpu_seconds(cpu_limit);
         return read_answer(dispatch::read_openai_chat_reply(text));
       },
       "5 0 "},
      {"model_list",
       [&] {
         const auto text = text_of(1'000'000, R"("models":[{"name":"m"}])");
         limit_cpu_seconds(cpu_limit);
         auto models = dispatch::read_model_list(text);
         return models ? fmt::format("{}", models->size()) : "error: " + models.error();
       },
       "1"},
      {"parse_json",
       [&] {
         const auto text = text_of(1'000'000, R"("first":0)");
         limit_cpu_seconds(cpu_limit);
         auto parsed = parse_json(text);
         return parsed ? fmt::format("{}", parsed->size()) : "error: " + parsed.error();
       },
       "1000001"},
      // Past the member bound: refused while parsing, before the rest is held.
      {"parse_json_past_the_member_bound",
       [&] {
         const auto text = text_of(json_max_members, R"("first":0)");
         limit_cpu_seconds(cpu_limit);
         auto parsed = parse_json(text);
         return parsed ? fmt::format("{}", parsed->size()) : "error: " + parsed.error();
       },
       "error: more than 1048576 members in one object"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = test::in_child(c.work, std::chrono::seconds(120));
    ASSERT_FALSE(outcome.timed_out);
    ASSERT_TRUE(outcome.exited) << "ended by signal " << outcome.status << " (SIGXCPU is the CPU limit)";
    EXPECT_EQ(outcome.text, c.expected);
  }
}

test::StandinRuntime &runtime() {
  static auto instance = test::StandinRuntime::start();
  return *instance;
}

// The whole call, as the console makes it: the reply's transfer and its reading, for
// the largest reply the client takes, nested as deep as a reply may go (the shape
// that once kept a dispatch busy for an hour at 1.6 GB). The other shapes are held to
// the same limits through the reader above.
TEST(LargestReply, ADispatchAnswersItUnderTheCpuLimit) {
  for (const auto &shape : reply_shapes) {
    if (std::string_view(shape.name) != "deep_within_the_limit")
      continue;
    SCOPED_TRACE(shape.name);
    runtime().reply_with(Json::array({{{"body", shape.make(63 * mb)}, {"contentType", "application/json"}}}));
    auto outcome = test::in_child(
        [] {
          limit_cpu_seconds(cpu_limit);
          Registry registry;
          register_all_commands(registry);
          Context ctx;
          auto result =
              registry.call("dispatch_local_request",
                            {{"channel", "ollama"}, {"model", "m"}, {"prompt", "hi"}, {"port", runtime().port()}}, ctx);
          return result ? fmt::format("{} {}", (*result)["completionTokens"].dump(), (*result)["text"].dump())
                        : "error: " + result.error();
        },
        std::chrono::seconds(120));
    ASSERT_FALSE(outcome.timed_out);
    ASSERT_TRUE(outcome.exited) << "ended by signal " << outcome.status << " (SIGXCPU is the CPU limit)";
    EXPECT_EQ(outcome.text, "7 \"ok\"");
  }
}

} // namespace
} // namespace anvil
