#include "runs/leaderboard.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <tuple>

namespace anvil::runs {

namespace {

constexpr double prior_wins = 0.1;
constexpr double tolerance = 1e-10; // on log-strengths
constexpr int max_iterations = 20'000;

// One win (or half a win) of one model over another.
struct Edge {
  std::size_t winner;
  std::size_t loser;
  double amount;
};

// A vote's comparisons, by model index.
std::vector<Edge> edges_of(const Vote &vote, const std::map<std::string, std::size_t> &index) {
  std::vector<std::size_t> shown;
  for (const auto &m : vote.models)
    shown.push_back(index.at(m));
  std::sort(shown.begin(), shown.end());
  shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
  std::vector<Edge> edges;
  if (vote.outcome == Outcome::Best && vote.winner) {
    std::size_t w = index.at(*vote.winner);
    for (auto o : shown)
      if (o != w)
        edges.push_back({w, o, 1.0});
  } else if (vote.outcome == Outcome::Tie) {
    for (std::size_t a = 0; a < shown.size(); ++a)
      for (std::size_t b = a + 1; b < shown.size(); ++b) {
        edges.push_back({shown[a], shown[b], 0.5});
        edges.push_back({shown[b], shown[a], 0.5});
      }
  }
  return edges;
}

// Maximum-likelihood log-strengths (mean 0) for the win matrix `wins` (n × n, row
// beats column), which already holds the prior. MM update (Hunter 2004):
// p_i ← W_i / Σ_j n_ij / (p_i + p_j).
std::vector<double> fit(std::size_t n, const std::vector<double> &wins, std::vector<double> theta) {
  std::vector<double> total(n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      total[i] += wins[i * n + j];
  std::vector<double> p(n);
  for (std::size_t i = 0; i < n; ++i)
    p[i] = std::exp(theta[i]);
  for (int iteration = 0; iteration < max_iterations; ++iteration) {
    double change = 0;
    for (std::size_t i = 0; i < n; ++i) {
      double denominator = 0;
      for (std::size_t j = 0; j < n; ++j)
        if (j != i)
          denominator += (wins[i * n + j] + wins[j * n + i]) / (p[i] + p[j]);
      p[i] = total[i] / denominator;
    }
    double mean_log = 0;
    for (auto v : p)
      mean_log += std::log(v);
    mean_log /= static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) {
      double next = std::log(p[i]) - mean_log;
      change = std::max(change, std::abs(next - theta[i]));
      theta[i] = next;
      p[i] = std::exp(next);
    }
    if (change < tolerance)
      break;
  }
  return theta;
}

double rating_of(double theta) { return 1000.0 + 400.0 * theta / std::log(10.0); }

// Standard errors of the mean-zero log-strengths at the fit: the diagonal of the
// pseudo-inverse of the information matrix, a graph Laplacian with weights
// n_ij·p_i·p_j / (p_i + p_j)², computed as (L + J/n)⁻¹ − J/n (J all ones) by
// Gauss–Jordan elimination. `wins` holds the prior, so the graph is connected.
std::vector<double> standard_errors(std::size_t n, const std::vector<double> &wins, const std::vector<double> &theta) {
  const double shift = 1.0 / static_cast<double>(n);
  std::vector<double> a(n * n, shift), inverse(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    inverse[i * n + i] = 1.0;
    for (std::size_t j = 0; j < n; ++j) {
      if (i == j)
        continue;
      const double pi = std::exp(theta[i]), pj = std::exp(theta[j]);
      const double w = (wins[i * n + j] + wins[j * n + i]) * pi * pj / ((pi + pj) * (pi + pj));
      a[i * n + j] -= w;
      a[i * n + i] += w;
    }
  }
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t pivot = c;
    for (std::size_t r = c + 1; r < n; ++r)
      if (std::abs(a[r * n + c]) > std::abs(a[pivot * n + c]))
        pivot = r;
    if (a[pivot * n + c] == 0.0)
      return std::vector<double>(n, 0.0);
    for (std::size_t k = 0; k < n; ++k) {
      std::swap(a[c * n + k], a[pivot * n + k]);
      std::swap(inverse[c * n + k], inverse[pivot * n + k]);
    }
    const double d = a[c * n + c];
    for (std::size_t k = 0; k < n; ++k) {
      a[c * n + k] /= d;
      inverse[c * n + k] /= d;
    }
    for (std::size_t r = 0; r < n; ++r) {
      if (r == c || a[r * n + c] == 0.0)
        continue;
      const double f = a[r * n + c];
      for (std::size_t k = 0; k < n; ++k) {
        a[r * n + k] -= f * a[c * n + k];
        inverse[r * n + k] -= f * inverse[c * n + k];
      }
    }
  }
  std::vector<double> se(n);
  for (std::size_t i = 0; i < n; ++i)
    se[i] = std::sqrt(std::max(0.0, inverse[i * n + i] - shift));
  return se;
}

// The value at fraction q of sorted values, interpolating between neighbours.
double percentile(const std::vector<double> &sorted, double q) {
  double at = q * static_cast<double>(sorted.size() - 1);
  auto below = static_cast<std::size_t>(std::floor(at));
  auto above = std::min(below + 1, sorted.size() - 1);
  return sorted[below] + (sorted[above] - sorted[below]) * (at - static_cast<double>(below));
}

// A total order on votes by their content, so the resampling does not depend on the
// order the votes came in.
bool vote_before(const Vote &a, const Vote &b) {
  return std::tie(a.at, a.run_id, a.outcome, a.winner, a.models, a.self_named) <
         std::tie(b.at, b.run_id, b.outcome, b.winner, b.models, b.self_named);
}

} // namespace

std::optional<double> median(std::vector<double> values) {
  if (values.empty())
    return std::nullopt;
  std::sort(values.begin(), values.end());
  std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::map<std::string, Measures> measures_of(std::span<const Run> runs) {
  std::map<std::string, Measures> out;
  for (const auto &run : runs)
    for (const auto &reply : run.replies) {
      auto &m = out[reply.model];
      if (reply.ttft_ms && std::isfinite(*reply.ttft_ms))
        m.ttft_ms.push_back(*reply.ttft_ms);
      if (reply.tokens_per_second && std::isfinite(*reply.tokens_per_second))
        m.tokens_per_second.push_back(*reply.tokens_per_second);
    }
  return out;
}

Leaderboard rank_models(std::span<const Vote> given, const std::map<std::string, Measures> &measures,
                        const BoardOptions &options) {
  std::vector<Vote> votes(given.begin(), given.end());
  std::sort(votes.begin(), votes.end(), vote_before);

  // Models by name, so the fit walks them in one order whatever the votes' order.
  std::map<std::string, std::size_t> index;
  for (const auto &v : votes) {
    for (const auto &m : v.models)
      index.emplace(m, 0);
    if (v.winner)
      index.emplace(*v.winner, 0);
  }
  std::vector<std::string> names;
  for (auto &[name, i] : index) {
    i = names.size();
    names.push_back(name);
  }
  const std::size_t n = names.size();
  Leaderboard board;
  board.votes = votes.size();
  if (n == 0)
    return board;

  std::vector<std::vector<Edge>> edges;
  std::vector<Standing> rows(n);
  for (std::size_t i = 0; i < n; ++i)
    rows[i].model = names[i];
  for (const auto &v : votes) {
    edges.push_back(edges_of(v, index));
    std::vector<std::size_t> shown;
    for (const auto &m : v.models)
      shown.push_back(index.at(m));
    std::sort(shown.begin(), shown.end());
    shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
    for (auto i : shown) {
      ++rows[i].votes;
      if (v.outcome == Outcome::Tie)
        ++rows[i].ties;
    }
    if (v.outcome == Outcome::Best && v.winner)
      ++rows[index.at(*v.winner)].wins;
  }

  // The matrix of one sample: the prior plus each vote's edges, as often as drawn.
  // Amounts are halves and wholes, so sums are exact in any order.
  auto matrix = [&](const std::vector<int> &times) {
    std::vector<double> wins(n * n, 0.0);
    for (std::size_t k = 0; k < edges.size(); ++k)
      for (const auto &e : edges[k])
        wins[e.winner * n + e.loser] += e.amount * times[k];
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j)
        if (i != j)
          wins[i * n + j] += prior_wins;
    return wins;
  };

  const std::vector<double> zero(n, 0.0);
  const auto all_once = matrix(std::vector<int>(votes.size(), 1));
  const auto theta = n == 1 ? zero : fit(n, all_once, zero);
  // The bootstrap cannot see how little a few votes say: one vote, or any number of
  // identical ones, resample to the same table and give an interval of zero width. Each
  // interval is therefore at least the fit's own 95 % interval (±1.96 standard errors).
  const auto se = n == 1 ? zero : standard_errors(n, all_once, theta);

  std::vector<std::vector<double>> samples(n);
  if (n > 1 && !votes.empty()) {
    std::mt19937_64 rng(options.seed);
    std::vector<int> times(votes.size());
    for (int r = 0; r < options.resamples; ++r) {
      std::fill(times.begin(), times.end(), 0);
      for (std::size_t k = 0; k < votes.size(); ++k)
        ++times[rng() % votes.size()];
      auto sample = fit(n, matrix(times), theta);
      for (std::size_t i = 0; i < n; ++i)
        samples[i].push_back(rating_of(sample[i]));
    }
  }

  for (std::size_t i = 0; i < n; ++i) {
    auto &row = rows[i];
    row.rating = rating_of(theta[i]);
    row.low = row.high = row.rating;
    if (!samples[i].empty()) {
      std::sort(samples[i].begin(), samples[i].end());
      row.low = std::min(row.rating, percentile(samples[i], 0.025));
      row.high = std::max(row.rating, percentile(samples[i], 0.975));
    }
    const double wald = 1.959964 * 400.0 * se[i] / std::log(10.0);
    row.low = std::min(row.low, row.rating - wald);
    row.high = std::max(row.high, row.rating + wald);
    if (auto it = measures.find(row.model); it != measures.end()) {
      row.median_ttft_ms = median(it->second.ttft_ms);
      row.median_tokens_per_second = median(it->second.tokens_per_second);
    }
  }
  for (auto &row : rows)
    row.rank = 1 + static_cast<int>(std::count_if(rows.begin(), rows.end(),
                                                  [&](const Standing &other) { return other.low > row.high; }));
  std::stable_sort(rows.begin(), rows.end(), [](const Standing &a, const Standing &b) { return a.rating > b.rating; });
  board.models = std::move(rows);
  return board;
}

Json to_json(const Leaderboard &board) {
  auto measure = [](const std::optional<double> &v) { return v ? Json(*v) : Json(nullptr); };
  Json models = Json::array();
  for (const auto &row : board.models)
    models.push_back(Json{{"model", row.model},
                          {"rating", row.rating},
                          {"low", row.low},
                          {"high", row.high},
                          {"rank", row.rank},
                          {"votes", row.votes},
                          {"wins", row.wins},
                          {"ties", row.ties},
                          {"medianTtftMs", measure(row.median_ttft_ms)},
                          {"medianTokensPerSecond", measure(row.median_tokens_per_second)}});
  return Json{{"votes", board.votes}, {"models", std::move(models)}};
}

} // namespace anvil::runs
