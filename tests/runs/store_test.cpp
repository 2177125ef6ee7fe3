// The runs store through its commands, as the page calls them, and the file they
// leave: round trips, refusals, damaged lines, two processes at once, the size cap.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "lib/config.h"
#include "lib/registry.h"
#include "runs/commands.h"
#include "runs/store.h"
#include "support/scratch.h"

namespace anvil::runs {
namespace {

// Each test gets its own scratch directory as XDG_DATA_HOME and a fresh Registry holding the runs
// commands, so no two tests share a store file.
class StoreTest : public testing::Test {
protected:
  void SetUp() override {
    // Set before any command runs, because data_dir expects the store under this directory joined
    // with the app id.
    env_.set("XDG_DATA_HOME", scratch_.path().string());
    register_commands(registry_);
  }

  // Goes through the registry with a fresh Context, so argument decoding and its exact error texts
  // are tested along with the store; the result is truthy on success and carries error()
  // otherwise.
  CommandResult call(std::string_view name, const Json &args = Json::object()) {
    Context ctx;
    return registry_.call(name, args, ctx);
  }

  std::filesystem::path data_dir() const { return scratch_ / config::app_id(); }
  // Must match where the store itself writes, since write_raw and read_raw bypass the commands and
  // touch this file directly.
  std::filesystem::path store() const { return data_dir() / "runs.jsonl"; }

  void write_raw(const std::string &bytes) {
    // No command may have run yet, so the directory may not exist.
    std::filesystem::create_directories(data_dir());
    // Binary mode writes the bytes exactly, including the \r\n that the damaged-lines test plants.
    std::ofstream(store(), std::ios::binary) << bytes;
  }

  std::string read_raw() const {
    std::ifstream in(store(), std::ios::binary);
    // Reads the whole file as bytes; a missing file fails to open and so yields an empty string.
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // The ids of runs_list's answer, in its order.
  std::vector<std::string> listed(const Json &args = Json::object()) {
    auto answer = call("runs_list", args);
    // EXPECT rather than ASSERT, because gtest's ASSERT only works in functions returning void.
    EXPECT_TRUE(answer) << answer.error();
    std::vector<std::string> ids;
    // On failure the list stays empty, so the caller's comparison fails as well.
    if (answer)
      for (const auto &r : answer->at("runs"))
        ids.push_back(r.at("id").get<std::string>());
    return ids;
  }

  // Declared first so it is constructed before SetUp reads its path.
  test::ScratchDir scratch_{"anvil-runs"};
  test::ScopedEnv env_;
  Registry registry_;
};

// Fills every field of a reply in the page's form; durationMs is null, and the round trip in
// KeepListVoteForget shows that the null comes back as kept.
Json reply_json(const std::string &channel, const std::string &model, const std::string &text = "hello") {
  return Json{{"channel", channel},      {"model", model},       {"text", text},
              {"state", "done"},         {"review", ""},         {"ttftMs", 120},
              {"tokensPerSecond", 40.5}, {"promptTokens", 10},   {"completionTokens", 20},
              {"totalTokens", 30},       {"durationMs", nullptr}};
}

// The two replies name the models llama3 and qwen, the same two that vote_json shows.
Json run_json(const std::string &id, std::uint64_t at, const std::string &tag = "") {
  return Json{{"id", id},
              {"at", at},
              {"prompt", "Write a haiku"},
              {"tag", tag},
              {"replies", {reply_json("ollama", "llama3"), reply_json("vllm", "qwen")}}};
}

Json vote_json(const std::string &run, const std::string &outcome, const std::optional<std::string> &winner) {
  Json v = {
      {"runId", run}, {"at", 5}, {"outcome", outcome}, {"models", {"llama3", "qwen"}}, {"selfNamed", Json::array()}};
  // The winner key is added only when given, so the best_without_winner row really has no winner
  // field.
  if (winner)
    v["winner"] = *winner;
  return v;
}

TEST_F(StoreTest, KeepListVoteForget) {
  EXPECT_EQ(listed(), std::vector<std::string>{});
  ASSERT_EQ(call("runs_keep", {{"run", run_json("r1", 1000, "code")}}), Json(true));
  ASSERT_EQ(call("runs_keep", {{"run", run_json("r2", 2000)}}), Json(true));
  ASSERT_EQ(call("runs_keep", {{"run", run_json("r3", 1500, "summary")}}), Json(true));
  // Newest first by at, not in keep order: r2 at 2000, r3 at 1500, r1 at 1000.
  EXPECT_EQ(listed(), (std::vector<std::string>{"r2", "r3", "r1"}));
  EXPECT_EQ(listed({{"tag", "code"}}), std::vector<std::string>{"r1"});
  // An empty tag filters nothing.
  EXPECT_EQ(listed({{"tag", ""}}).size(), 3u);

  ASSERT_EQ(call("runs_vote", vote_json("r1", "best", "qwen")), Json(true));
  ASSERT_EQ(call("runs_vote", vote_json("r1", "tie", "qwen")), Json(true)); // the latest counts
  auto answer = call("runs_list", {{"tag", "code"}});
  ASSERT_TRUE(answer) << answer.error();
  const Json &run = answer->at("runs").at(0);
  // No winner field appears, so the later tie replaced the earlier best vote whole, rather than
  // being merged with the earlier vote's winner.
  EXPECT_EQ(run.at("vote"), (Json{{"runId", "r1"},
                                  {"at", 5},
                                  {"outcome", "tie"},
                                  {"models", {"llama3", "qwen"}},
                                  {"selfNamed", Json::array()}}));
  // The run comes back as it was kept.
  Json kept = run;
  // The vote is attached to the listed run; with it removed, what remains must equal the run
  // exactly as it was kept.
  kept.erase("vote");
  EXPECT_EQ(kept, run_json("r1", 1000, "code"));
  // r2's empty tag is not listed among the tags.
  EXPECT_EQ(answer->at("tags"), (Json{"code", "summary"}));
  auto others = call("runs_list");
  // The first run in the full list is r2, which has no vote, so its vote is null.
  EXPECT_EQ(others->at("runs").at(0).at("vote"), Json(nullptr));

  EXPECT_EQ(call("runs_forget"), Json(true));
  // Forget removes the file rather than truncating it.
  EXPECT_FALSE(std::filesystem::exists(store()));
  EXPECT_EQ(listed(), std::vector<std::string>{});
  EXPECT_EQ(call("runs_forget"), Json(true)); // nothing to forget
}

struct Refusal {
  const char *name;
  const char *command;
  Json args;
  std::string expected;
};

class Refuses : public StoreTest, public testing::WithParamInterface<Refusal> {};

// r1 is kept first so that there is a run to duplicate and to vote on; every refusal must leave
// the file byte for byte as before.
TEST_P(Refuses, WithItsText) {
  ASSERT_TRUE(call("runs_keep", {{"run", run_json("r1", 1)}}));
  const std::string before = read_raw();
  const auto &c = GetParam();
  auto answer = call(c.command, c.args);
  // On an unexpected success the answer is dumped to show what came back.
  ASSERT_FALSE(answer) << answer->dump();
  EXPECT_EQ(answer.error(), c.expected);
  EXPECT_EQ(read_raw(), before);
}

Json with(Json base, const std::string &key, Json value) {
  base[key] = std::move(value);
  return base;
}

// Changes the second reply, which is why the expected errors point at [1].
Json run_with_reply(const std::string &key, Json value) {
  Json run = run_json("new", 1);
  run["replies"][1][key] = std::move(value);
  return run;
}

// Refusals from decoding name the argument and the command, and nested fields add their path.
// Refusals from the store's own checks (duplicate id, unknown run, one reply, winner not shown)
// are plain sentences.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refuses,
    testing::Values(
        Refusal{"kept_twice", "runs_keep", {{"run", run_json("r1", 9)}}, "Run r1 is already kept"},
        Refusal{"vote_on_no_run", "runs_vote", vote_json("zz", "tie", std::nullopt), "No run zz"},
        Refusal{"vote_on_one_reply", "runs_vote", with(vote_json("r1", "bad", std::nullopt), "models", {"qwen"}),
                "A vote needs two or more replies"},
        Refusal{"winner_not_shown", "runs_vote", vote_json("r1", "best", "mistral"),
                "The winner must be one of the shown models"},
        Refusal{"best_without_winner", "runs_vote", vote_json("r1", "best", std::nullopt),
                "The winner must be one of the shown models"},
        Refusal{"unknown_outcome", "runs_vote", vote_json("r1", "great", std::nullopt),
                "invalid args `outcome` for command `runs_vote`: unknown variant `great`, expected `best`, `tie` or "
                "`bad`"},
        Refusal{"seven_models", "runs_vote",
                with(vote_json("r1", "tie", std::nullopt), "models", {"a", "b", "c", "d", "e", "f", "g"}),
                "invalid args `models` for command `runs_vote`: invalid length 7, expected at most 6 names"},
        Refusal{"id_too_long",
                "runs_keep",
                {{"run", run_json(std::string(65, 'x'), 1)}},
                "invalid args `run` for command `runs_keep`: id: invalid length 65, expected at most 64 characters"},
        Refusal{"tag_too_long_in_characters",
                "runs_keep",
                {{"run", run_json("t", 1, std::string(41, 'e'))}},
                "invalid args `run` for command `runs_keep`: tag: invalid length 41, expected at most 40 characters"},
        Refusal{"unknown_channel",
                "runs_keep",
                {{"run", run_with_reply("channel", "local9")}},
                "invalid args `run` for command `runs_keep`: replies: [1].channel: unknown channel `local9`"},
        Refusal{"unknown_state",
                "runs_keep",
                {{"run", run_with_reply("state", "lost")}},
                "invalid args `run` for command `runs_keep`: replies: [1].state: unknown variant `lost`, expected "
                "`done`, `stopped`, `withheld` or `error`"},
        Refusal{"negative_tokens",
                "runs_keep",
                {{"run", run_with_reply("totalTokens", -1)}},
                "invalid args `run` for command `runs_keep`: replies: [1].totalTokens: invalid value: integer `-1`, "
                "expected u64"},
        Refusal{"missing_text",
                "runs_keep",
                {{"run", with(run_json("n", 1), "prompt", nullptr)}},
                "invalid args `run` for command `runs_keep`: missing field `prompt`"},
        Refusal{"too_few_resamples",
                "runs_leaderboard",
                {{"resamples", 99}},
                "invalid args `resamples` for command `runs_leaderboard`: invalid value: integer `99`, expected 100 "
                "to 2000"}),
    [](const auto &info) { return std::string(info.param.name); });

// A tag of 40 characters that are two bytes each is within its bound.
TEST_F(StoreTest, BoundsCountCharactersNotBytes) {
  // In UTF-8 each é takes two bytes, so this tag is 80 bytes but 40 characters, while 41 plain
  // letters were refused above.
  std::string tag;
  for (int i = 0; i < 40; ++i)
    tag += "é";
  EXPECT_EQ(call("runs_keep", {{"run", run_json("t", 1, tag)}}), Json(true));
  EXPECT_EQ(call("runs_list")->at("tags"), Json{tag});
}

TEST_F(StoreTest, ABigReplyOfAnyTextComesBackWhole) {
  std::string text;
  // Repeats until the text reaches at least 500,000 bytes. It mixes quotes, backslashes, tabs,
  // newlines, U+2028, non-ASCII and markup, all of which the encoding must carry without splitting
  // the line.
  while (text.size() < 500'000)
    text += "Ω \"quoted\" \\ back\tslash\n\u2028 😀 <script>x</script> ";
  Json run = run_json("big", 1);
  run["replies"][0]["text"] = text;
  // A newline in the prompt must not break the line either.
  run["prompt"] = "line one\nline two";
  ASSERT_EQ(call("runs_keep", {{"run", run}}), Json(true));
  const auto raw = read_raw();
  EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 1); // one line, whatever the text
  auto answer = call("runs_list");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->at("runs").at(0).at("replies").at(0).at("text"), text);
}

TEST_F(StoreTest, DamagedLinesAndStrayVotesAreSkipped) {
  ASSERT_TRUE(call("runs_keep", {{"run", run_json("a", 1)}}));
  ASSERT_TRUE(call("runs_keep", {{"run", run_json("b", 2)}}));
  ASSERT_TRUE(call("runs_vote", vote_json("b", "best", "qwen")));
  std::string good = read_raw();
  // The offset just past the first line, which holds run a.
  auto second = good.find('\n') + 1;
  // After run a come a line that is not JSON, a run missing fields, a vote for an unknown run, CR
  // and blank lines, and an unknown type. Then come b's run and vote, and finally the first 40
  // bytes of a's line with no newline.
  std::string damaged = good.substr(0, second) + "not json\n" + R"({"type":"run","id":"c"})" + "\n" +
                        R"({"type":"vote","runId":"gone","at":1,"outcome":"tie","models":["x","y"]})" + "\r\n\n   \n" +
                        R"({"type":"photo","id":"d"})" + "\n" + good.substr(second) +
                        good.substr(0, good.find('\n')).substr(0, 40); // a cut last line
  write_raw(damaged);
  // Every damaged line is skipped, while b keeps its vote, as the next check shows.
  EXPECT_EQ(listed(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(call("runs_list")->at("runs").at(0).at("vote").at("winner"), "qwen");
  // A keep after a cut line starts on a line of its own.
  ASSERT_EQ(call("runs_keep", {{"run", run_json("e", 3)}}), Json(true));
  // e is listed, so its line did not merge with the cut line before it.
  EXPECT_EQ(listed(), (std::vector<std::string>{"e", "b", "a"}));
}

// Six code runs each won by qwen and two summary runs won by llama3, plus a code run with no vote.
TEST_F(StoreTest, TheLeaderboardCountsTheVotesOfTheTag) {
  for (int i = 0; i < 6; ++i) {
    std::string id = fmt::format("c{}", i);
    ASSERT_TRUE(call("runs_keep", {{"run", run_json(id, i, "code")}}));
    ASSERT_TRUE(call("runs_vote", vote_json(id, "best", "qwen")));
  }
  for (int i = 0; i < 2; ++i) {
    std::string id = fmt::format("s{}", i);
    ASSERT_TRUE(call("runs_keep", {{"run", run_json(id, 10 + i, "summary")}}));
    ASSERT_TRUE(call("runs_vote", vote_json(id, "best", "llama3")));
  }
  ASSERT_TRUE(call("runs_keep", {{"run", run_json("unvoted", 20, "code")}}));

  auto code = call("runs_leaderboard", {{"tag", "code"}, {"seed", 3}});
  ASSERT_TRUE(code) << code.error();
  // The unvoted code run adds no vote.
  EXPECT_EQ(code->at("votes"), 6);
  EXPECT_EQ(code->at("models").at(0).at("model"), "qwen");
  EXPECT_EQ(code->at("models").at(0).at("wins"), 6);
  // llama3 lost every one of the six code votes.
  EXPECT_EQ(code->at("models").at(1).at("wins"), 0);
  // Every reply carries reply_json's fixed 120 ms and 40.5 tokens per second, so the medians equal
  // them.
  EXPECT_EQ(code->at("models").at(0).at("medianTtftMs"), 120.0);
  EXPECT_EQ(code->at("models").at(0).at("medianTokensPerSecond"), 40.5);

  auto all = call("runs_leaderboard", {{"seed", 3}, {"resamples", 100}});
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->at("votes"), 8);
  // Across all tags llama3 is second, with its two summary wins against qwen's six.
  EXPECT_EQ(all->at("models").at(1).at("wins"), 2);
  // The same seed and resamples give the same answer.
  EXPECT_EQ(call("runs_leaderboard", {{"seed", 3}, {"resamples", 100}}), all);
  // A tag with no runs gives zero votes and an empty list of models, not an error.
  EXPECT_EQ(call("runs_leaderboard", {{"tag", "none"}}), (Json{{"votes", 0}, {"models", Json::array()}}));
}

// Two processes keeping runs at once: every run arrives, on a line of its own.
TEST_F(StoreTest, TwoProcessesAppendingLoseNothing) {
  // Each child keeps 40 runs and votes on each of them.
  constexpr int each = 40;
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    // The children call keep and vote directly, so both processes write the same file at once.
    children[p] = ::fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) {
      int failed = 0;
      // Failures are counted rather than asserted, since assertions in a child would not reach the
      // parent's results.
      for (int i = 0; i < each; ++i) {
        auto run = decode_run(run_json(fmt::format("p{}-{}", p, i), i));
        if (!run || !keep(*run) || !vote(*decode_vote(vote_json(run->id, "tie", std::nullopt))))
          ++failed;
      }
      ::_exit(failed == 0 ? 0 : 1);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto answer = call("runs_list");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->at("runs").size(), 2u * each);
  for (const auto &run : answer->at("runs"))
    EXPECT_EQ(run.at("vote").at("outcome"), "tie") << run.at("id");
  auto raw = read_raw();
  // 2 children × 40 × (run line + vote line) = 160 lines, so no line was lost or merged.
  EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 4 * each);
}

// Past the cap the oldest runs go, down to well below it; damaged lines go with them.
TEST_F(StoreTest, TheCapCutsTheOldestRunsBelowIt) {
  // Each line is about 100,000 bytes, so the body passes the cap after a countable number of runs.
  const std::string text(100'000, 'w');
  std::string body = "damaged line\n";
  int count = 0;
  // Stops only once the body exceeds cap_bytes, so the file starts over the cap, with the damaged
  // line at the oldest end.
  while (body.size() <= cap_bytes) {
    Json run = run_json(fmt::format("old{}", count++), 1);
    run["replies"][0]["text"] = text;
    // encode_line gives the store's own line format, so these lines read back as real runs.
    body += encode_line(*decode_run(run)) + "\n";
  }
  write_raw(body);
  // This keep finds the file over the cap and cuts it.
  ASSERT_EQ(call("runs_keep", {{"run", run_json("new", 2)}}), Json(true));
  auto size = std::filesystem::file_size(store());
  EXPECT_LE(size, cap_keep_bytes);
  // The cut stops within two lines of cap_keep_bytes, so it removes only as many of the oldest
  // lines as it needs.
  EXPECT_GT(size, cap_keep_bytes - 2 * text.size());
  auto ids = listed();
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.front(), "new");
  // With 30 old runs and 11 ids listed (new plus 10 old), the last listed is old20, so old20 to
  // old29 survive.
  EXPECT_EQ(ids.back(), fmt::format("old{}", count - ids.size() + 1)); // the newest of the old ones stay
  EXPECT_EQ(read_raw().find("damaged"), std::string::npos);
  // Below the cap nothing is cut.
  ASSERT_EQ(call("runs_keep", {{"run", run_json("newer", 3)}}), Json(true));
  // The file is now below the cap, so the next keep removes nothing.
  EXPECT_EQ(listed().size(), ids.size() + 1);
}

} // namespace
} // namespace anvil::runs
