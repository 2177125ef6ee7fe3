// The leaderboard against answers known from the model: Bradley–Terry ratings on the
// Elo scale, bootstrap intervals, ranks that count only clear leads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "runs/leaderboard.h"

namespace anvil::runs {
namespace {

Vote best(const std::string &winner, std::vector<std::string> shown) {
  return make_vote("r", 0, Outcome::Best, winner, std::move(shown), {});
}
Vote tie(std::vector<std::string> shown) { return make_vote("r", 0, Outcome::Tie, std::nullopt, std::move(shown), {}); }
Vote bad(std::vector<std::string> shown) { return make_vote("r", 0, Outcome::Bad, std::nullopt, std::move(shown), {}); }

std::vector<Vote> times(int n, const Vote &vote) { return std::vector<Vote>(n, vote); }

std::vector<Vote> join(std::initializer_list<std::vector<Vote>> parts) {
  std::vector<Vote> all;
  for (const auto &p : parts)
    all.insert(all.end(), p.begin(), p.end());
  // Distinct times, so that each vote is one of its own.
  for (std::size_t i = 0; i < all.size(); ++i)
    all[i].at = i;
  return all;
}

// 30 wins of A over B against 10 of B over A: strengths 3 : 1, so 400·log10(3) ≈ 191
// points apart, ±95 around 1000 (the prior pulls a fraction of a point in).
const std::vector<Vote> thirty_ten = join({times(30, best("A", {"A", "B"})), times(10, best("B", {"A", "B"}))});

struct Row {
  std::string model;
  double rating_min;
  double rating_max;
  std::optional<int> rank; // unchecked where the data do not settle it
  int votes;
  int wins;
  int ties;
};

struct BoardCase {
  const char *name;
  std::vector<Vote> votes;
  std::vector<Row> rows; // in board order
};

class Board : public testing::TestWithParam<BoardCase> {};

TEST_P(Board, RatesRanksAndCounts) {
  const auto &c = GetParam();
  auto board = rank_models(c.votes, {});
  EXPECT_EQ(board.votes, c.votes.size());
  ASSERT_EQ(board.models.size(), c.rows.size());
  for (std::size_t i = 0; i < c.rows.size(); ++i) {
    const auto &want = c.rows[i];
    const auto &got = board.models[i];
    SCOPED_TRACE(want.model);
    EXPECT_EQ(got.model, want.model);
    EXPECT_GE(got.rating, want.rating_min);
    EXPECT_LE(got.rating, want.rating_max);
    EXPECT_LE(got.low, got.rating);
    EXPECT_GE(got.high, got.rating);
    if (want.rank)
      EXPECT_EQ(got.rank, *want.rank);
    EXPECT_EQ(got.votes, want.votes);
    EXPECT_EQ(got.wins, want.wins);
    EXPECT_EQ(got.ties, want.ties);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Board,
    testing::Values(
        BoardCase{"no_votes", {}, {}},
        BoardCase{"thirty_to_ten", thirty_ten, {{"A", 1093, 1096, 1, 40, 30, 0}, {"B", 904, 907, 2, 40, 10, 0}}},
        // One three-way vote is a win over each of the two others; between the two
        // losers nothing is known, so they stay level.
        BoardCase{"three_way_wins_over_each",
                  join({times(6, best("A", {"A", "B", "C"})), times(6, best("B", {"B", "C"})),
                        times(6, best("C", {"B", "C"}))}),
                  {{"A", 1300, 1700, 1, 6, 6, 0},
                   {"B", 650, 850, std::nullopt, 18, 6, 0},
                   {"C", 650, 850, std::nullopt, 18, 6, 0}}},
        BoardCase{"ties_only_stay_level",
                  join({times(5, tie({"A", "B", "C"}))}),
                  {{"A", 1000, 1000, 1, 5, 0, 5}, {"B", 1000, 1000, 1, 5, 0, 5}, {"C", 1000, 1000, 1, 5, 0, 5}}},
        BoardCase{"a_tie_is_half_a_win_each_way",
                  join({times(4, best("A", {"A", "B"})), times(4, tie({"A", "B"}))}),
                  // 6 : 2 in wins with the ties halved, so as 30:10.
                  {{"A", 1090, 1096, std::nullopt, 8, 4, 4}, {"B", 904, 910, std::nullopt, 8, 0, 4}}},
        BoardCase{"bad_votes_count_only_as_votes",
                  join({thirty_ten, times(20, bad({"A", "B"}))}),
                  {{"A", 1093, 1096, std::nullopt, 60, 30, 0}, {"B", 904, 907, std::nullopt, 60, 10, 0}}},
        BoardCase{"a_model_that_only_won_is_finite",
                  join({times(3, best("A", {"A", "B"}))}),
                  // 3.1 : 0.1 with the prior, 400·log10(31) ≈ 596 points apart.
                  {{"A", 1290, 1310, std::nullopt, 3, 3, 0}, {"B", 690, 710, std::nullopt, 3, 0, 0}}},
        // Two channels serving one model: the pair A–A compares nothing.
        BoardCase{"a_model_shown_twice_counts_once",
                  join({times(30, best("A", {"A", "A", "B"})), times(10, best("B", {"A", "B", "A"}))}),
                  {{"A", 1093, 1096, 1, 40, 30, 0}, {"B", 904, 907, 2, 40, 10, 0}}}),
    [](const auto &info) { return std::string(info.param.name); });

const Standing &row_of(const Leaderboard &board, const std::string &model) {
  return *std::find_if(board.models.begin(), board.models.end(), [&](const Standing &s) { return s.model == model; });
}

// 30–10 settles A over B; one win of C over B says little about C: its interval is
// wider than A's, and it is not placed ahead of A.
TEST(Board, OneVoteGivesAWideIntervalAndNoLead) {
  auto votes = thirty_ten;
  votes.push_back(make_vote("c", 99, Outcome::Best, "C", {"C", "B"}, {}));
  auto board = rank_models(votes, {});
  const auto &a = row_of(board, "A"), &c = row_of(board, "C");
  EXPECT_EQ(c.votes, 1);
  EXPECT_GT(c.high - c.low, a.high - a.low);
  EXPECT_LE(c.low, a.high);
  EXPECT_EQ(a.rank, 1);
  EXPECT_EQ(c.rank, 1);
}

const std::vector<Vote> mixed =
    join({thirty_ten, times(5, tie({"A", "C"})), times(3, best("C", {"A", "B", "C"})), times(4, bad({"B", "C"}))});

// Votes that are all alike resample to one table, so the bootstrap alone would give a
// zero-width interval and a lead: a single vote, or three identical ones (3–0 happens one
// time in eight between equals), must not place the winner ahead.
TEST(Board, FewAlikeVotesGiveNoLead) {
  for (int n : {1, 3}) {
    auto board = rank_models(join({times(n, best("A", {"A", "B"}))}), {});
    SCOPED_TRACE(n);
    const auto &a = row_of(board, "A"), &b = row_of(board, "B");
    EXPECT_GT(a.rating, b.rating);
    EXPECT_LE(a.low, b.high);
    EXPECT_GT(a.high - a.low, 400);
    EXPECT_EQ(a.rank, 1);
    EXPECT_EQ(b.rank, 1);
  }
}

TEST(Board, TheOrderOfTheVotesChangesNothing) {
  auto votes = mixed;
  auto first = rank_models(votes, {});
  std::mt19937 shuffle(7);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(votes.begin(), votes.end(), shuffle);
    EXPECT_EQ(rank_models(votes, {}), first) << "round " << round;
  }
}

TEST(Board, TheSeedFixesTheIntervals) {
  BoardOptions one{.resamples = 300, .seed = 11}, other{.resamples = 300, .seed = 12};
  auto a = rank_models(mixed, {}, one);
  EXPECT_EQ(rank_models(mixed, {}, one), a);
  // Another seed moves only the resampled bounds (here the fit's own interval covers
  // them), never a rating or a rank.
  auto b = rank_models(mixed, {}, other);
  for (std::size_t i = 0; i < a.models.size(); ++i) {
    EXPECT_EQ(a.models[i].rating, b.models[i].rating);
    EXPECT_EQ(a.models[i].rank, b.models[i].rank);
  }
}

// About 95 % of resamples lie inside: the 30–10 split varies by about ±0.07 in share,
// some ±60 to 80 points around A's rating.
TEST(Board, TheIntervalOfThirtyToTen) {
  for (std::uint64_t seed : {1, 2, 3}) {
    auto board = rank_models(thirty_ten, {}, {.resamples = 500, .seed = seed});
    const auto &a = board.models[0];
    EXPECT_GT(a.low, 1020);
    EXPECT_LT(a.low, 1070);
    EXPECT_GT(a.high, 1130);
    EXPECT_LT(a.high, 1210);
  }
}

TEST(Board, MediansComeFromTheRunsEachModelTookPartIn) {
  auto reply = [](std::string model, std::optional<double> ttft, std::optional<double> tps) {
    Reply r;
    r.channel = "ollama";
    r.model = std::move(model);
    r.ttft_ms = ttft;
    r.tokens_per_second = tps;
    return r;
  };
  std::vector<runs::Run> kept = {
      runs::Run{"1", 0, "p", "", {reply("A", 100, 10), reply("B", 50, std::nullopt)}},
      runs::Run{"2", 0, "p", "", {reply("A", 300, 30), reply("B", std::nullopt, std::nullopt)}},
      runs::Run{"3", 0, "p", "", {reply("A", 200, 20), reply("C", 7, 70)}},
      runs::Run{"4", 0, "p", "", {reply("A", 400, std::nullopt)}},
  };
  auto board = rank_models(thirty_ten, measures_of(kept));
  const auto &a = row_of(board, "A"), &b = row_of(board, "B");
  EXPECT_EQ(a.median_ttft_ms, 250);          // 100 200 300 400: the mean of the middle two
  EXPECT_EQ(a.median_tokens_per_second, 20); // 10 20 30
  EXPECT_EQ(b.median_ttft_ms, 50);
  EXPECT_EQ(b.median_tokens_per_second, std::nullopt);
}

} // namespace
} // namespace anvil::runs
