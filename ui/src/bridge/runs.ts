// Typed wrappers of the kept runs' commands: keeping a send's outcome, voting on it,
// and reading, ranking and forgetting what was kept.
import { invoke } from './index';

/** Keeps one send's outcome; a second keep of the same id is refused. */
export const runsKeep = (run: object) => invoke('runs_keep', { run }) as Promise<boolean>;

export interface RunsVoteArgs {
  runId: string;
  at: number;
  outcome: string;
  winner?: string;
  models: string[];
  selfNamed: string[];
}

/** Records the vote on a kept run; a later vote on the same run replaces it. */
export const runsVote = (vote: RunsVoteArgs) => invoke('runs_vote', { ...vote }) as Promise<boolean>;

/** Every kept run with its vote, newest first, and the tags in use; only the tag's runs when one is given. */
export const runsList = (tag?: string) => invoke('runs_list', tag ? { tag } : {}) as Promise<unknown>;

/** The ranking from every vote (or the tag's); `seed` makes the intervals repeatable. */
export const runsLeaderboard = (options: { tag?: string; resamples?: number; seed?: number } = {}) => {
  const args: { tag?: string; resamples?: number; seed?: number } = {};
  if (options.tag) args.tag = options.tag;
  if (options.resamples !== undefined) args.resamples = options.resamples;
  if (options.seed !== undefined) args.seed = options.seed;
  return invoke('runs_leaderboard', args) as Promise<unknown>;
};

/** Clears every kept run and vote. */
export const runsForget = () => invoke('runs_forget') as Promise<boolean>;
