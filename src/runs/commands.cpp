/*
 * Registers the five runs commands as tasks. Each pairs a decoder, which turns the ArgReader's
 * arguments into a small args struct, with a handler that calls the store (keep, vote, list,
 * forget) or the leaderboard. A failing TRY in either half returns its error instead of a result.
 * runs_leaderboard first lists the kept runs and then ranks them.
 */
#include "runs/commands.h"

#include <fmt/format.h>

#include "runs/leaderboard.h"
#include "runs/store.h"

namespace anvil::runs {

namespace {

struct KeepArgs {
  Run run;
};

struct VoteArgs {
  Vote vote;
};

struct ListArgs {
  std::optional<std::string> tag;
};

struct BoardArgs {
  std::optional<std::string> tag;
  BoardOptions options;
};

// The vote's members are the command's arguments, checked as the record's own.
Expected<VoteArgs> decode_vote_args(const ArgReader &a) {
  TRY(run_id, a.required_with("runId", decode_run_id));
  TRY(at, a.required<std::uint64_t>("at"));
  // The outcome is checked by the record's own codec and then held as its name. This means only a
  // known name of best, tie or bad gets past this point.
  TRY(outcome, a.required_with("outcome", [](const Json &v) -> Expected<std::string> {
    TRY(checked, decode_outcome(v));
    return std::string(outcome_name(checked));
  }));
  TRY(winner, a.optional<std::string>("winner"));
  TRY(models, a.required_with("models", decode_model_names));
  TRY(named, a.required<std::vector<std::string>>("selfNamed"));
  // This uses the same limit as the Names codec in the record, and the error message follows its
  // wording.
  if (named.size() > max_replies)
    return fail(
        a.message("selfNamed", fmt::format("invalid length {}, expected at most {} names", named.size(), max_replies)));
  auto kind = decode_outcome(Json(outcome)).value_or(Outcome::Bad); // already checked (empty when listing)
  // make_vote drops the winner unless the outcome is Best, so a tie vote that names a winner is
  // stored without one.
  return VoteArgs{make_vote(std::move(run_id), at, kind, std::move(winner), std::move(models), std::move(named))};
}

// The run's own JSON plus a "vote" member, which is null when no vote was kept for the run.
Json kept_json(const KeptRun &kept) {
  Json out = to_json(kept.run);
  out["vote"] = kept.vote ? to_json(*kept.vote) : Json(nullptr);
  return out;
}

} // namespace

void register_commands(Registry &registry) {
  registry.add(make_command(
      "runs_keep", ThreadClass::Task,
      [](const ArgReader &a) -> Expected<KeepArgs> {
        TRY(run, a.required_with("run", decode_run));
        return KeepArgs{std::move(run)};
      },
      [](KeepArgs args, Context &) -> Expected<bool> {
        TRY_VOID(keep(args.run));
        return true;
      }));

  registry.add(
      make_command("runs_vote", ThreadClass::Task, decode_vote_args, [](VoteArgs args, Context &) -> Expected<bool> {
        TRY_VOID(vote(args.vote));
        return true;
      }));

  registry.add(make_command(
      "runs_list", ThreadClass::Task,
      [](const ArgReader &a) -> Expected<ListArgs> {
        TRY(tag, a.optional<std::string>("tag"));
        return ListArgs{std::move(tag)};
      },
      [](ListArgs args, Context &) -> Expected<Json> {
        TRY(found, list(args.tag));
        Json runs = Json::array();
        for (const auto &k : found.runs)
          runs.push_back(kept_json(k));
        // The reply has the shape {"runs": [...], "tags": ...}, with the tags passed through as
        // the store reported them.
        return Json{{"runs", std::move(runs)}, {"tags", found.tags}};
      }));

  registry.add(make_command(
      "runs_leaderboard", ThreadClass::Task,
      [](const ArgReader &a) -> Expected<BoardArgs> {
        TRY(tag, a.optional<std::string>("tag"));
        TRY(resamples, a.optional<std::uint32_t>("resamples"));
        TRY(seed, a.optional<std::uint64_t>("seed"));
        // A resamples or seed left unset keeps the BoardOptions default (200 and 1).
        BoardArgs args{std::move(tag), {}};
        if (resamples) {
          // For example, resamples 50 fails with "invalid value: integer `50`, expected 100 to
          // 2000".
          if (*resamples < std::uint32_t(min_resamples) || *resamples > std::uint32_t(max_resamples))
            return fail(a.message("resamples", fmt::format("invalid value: integer `{}`, expected {} to {}", *resamples,
                                                           min_resamples, max_resamples)));
          args.options.resamples = static_cast<int>(*resamples);
        }
        if (seed)
          args.options.seed = *seed;
        return args;
      },
      [](BoardArgs args, Context &) -> Expected<Json> {
        TRY(found, list(args.tag));
        std::vector<Run> runs;
        std::vector<Vote> votes;
        // The found runs are moved from, not copied. A run without a vote still adds its replies'
        // measures to the table.
        for (auto &k : found.runs) {
          if (k.vote)
            votes.push_back(std::move(*k.vote));
          runs.push_back(std::move(k.run));
        }
        // The fit runs after the store's lock is released: it needs only these copies.
        return to_json(rank_models(votes, measures_of(runs), args.options));
      }));

  // Takes no arguments and answers true once the store is forgotten.
  registry.add(make_command("runs_forget", ThreadClass::Task, no_args, [](NoArgs, Context &) -> Expected<bool> {
    TRY_VOID(forget());
    return true;
  }));
}

} // namespace anvil::runs
