// The leaderboard: models ranked from votes with a Bradley–Terry fit, scaled like
// Elo, with bootstrap intervals. A pure function of its inputs: the same votes in any
// order and the same seed give the same table.
//
// How votes count: a "best" vote is a win of the winner over each other model shown;
// a "tie" is half a win each way between every pair shown; "bad" compares nothing and
// only counts as a vote. A model shown twice in one vote (two channels serving it)
// counts once. Ratings are 1000 + 400·log10(strength / geometric mean of strengths),
// fitted by maximum likelihood (Hunter's MM iteration) with a small symmetric prior
// (a tenth of a win each way between every pair of models), so that a model that
// only ever won still has a finite rating. The interval is the 2.5 and 97.5
// percentiles of the ratings refitted on votes resampled with replacement.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runs/record.h"

namespace anvil::runs {

inline constexpr int min_resamples = 100;
inline constexpr int max_resamples = 2000;
inline constexpr int default_resamples = 200;
inline constexpr std::uint64_t default_seed = 1;

// What the runs measured of one model, from every run it replied in.
struct Measures {
  std::vector<double> ttft_ms;
  std::vector<double> tokens_per_second;
};

struct Standing {
  std::string model;
  double rating = 1000;
  double low = 1000; // the 95 % interval, which always holds the rating
  double high = 1000;
  int rank = 1; // 1 + the models whose interval lies wholly above this one's
  int votes = 0;
  int wins = 0;
  int ties = 0;
  std::optional<double> median_ttft_ms;
  std::optional<double> median_tokens_per_second;

  bool operator==(const Standing &) const = default;
};

struct Leaderboard {
  std::size_t votes = 0;
  std::vector<Standing> models; // best rating first; equal ratings by name

  bool operator==(const Leaderboard &) const = default;
};

struct BoardOptions {
  int resamples = default_resamples;
  std::uint64_t seed = default_seed;
};

// Every model shown in a vote has a row. measures: by model name.
Leaderboard rank_models(std::span<const Vote> votes, const std::map<std::string, Measures> &measures,
                        const BoardOptions &options = {});

// The measures of each model over these runs (null measures left out).
std::map<std::string, Measures> measures_of(std::span<const Run> runs);

// The median of the values; nullopt for none.
std::optional<double> median(std::vector<double> values);

Json to_json(const Leaderboard &board);

} // namespace anvil::runs
