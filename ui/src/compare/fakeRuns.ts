// A stand-in for the back end's kept runs in the comparison's tests: keeps runs and
// votes in memory with the back end's refusals, and answers the leaderboard the test
// gives. Used by the tests only.
import { installFakeBackend, type FakeBackend } from '../console/testSupport';
import type { KeptRun, Leaderboard, Run, Vote } from './model';

export interface FakeRuns {
  fake: FakeBackend;
  runs: KeptRun[];
  setBoard(board: Leaderboard): void;
}

export function installFakeRuns(board: Leaderboard = { votes: 0, models: [] }): FakeRuns {
  const state = { runs: [] as KeptRun[], board };
  const fake = installFakeBackend({
    runs_keep: ({ run }) => {
      const r = run as Run;
      if (state.runs.some((k) => k.id === r.id)) throw `Run ${r.id} is already kept`;
      state.runs.unshift({ ...structuredClone(r), vote: null });
      return true;
    },
    runs_vote: (args) => {
      const vote = args as unknown as Vote;
      const kept = state.runs.find((k) => k.id === vote.runId);
      if (!kept) throw `No run ${vote.runId}`;
      if (vote.models.length < 2) throw 'A vote needs two or more replies';
      kept.vote = structuredClone(vote);
      return true;
    },
    runs_list: ({ tag }) => ({
      runs: state.runs.filter((r) => !tag || r.tag === tag),
      tags: [...new Set(state.runs.map((r) => r.tag).filter((t) => t !== ''))],
    }),
    runs_leaderboard: () => state.board,
    runs_forget: () => {
      state.runs.length = 0;
      return true;
    },
  });
  return {
    fake,
    get runs() {
      return state.runs;
    },
    setBoard: (b) => void (state.board = b),
  };
}
