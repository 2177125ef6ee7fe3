// The comparison's store: the run tag, the last send's outcome (kept through the back
// end once every target has finished), the blind-vote dialog and the LEADERBOARD
// page with its export and forget. One store for the session; the leaderboard's part
// is read afresh each time the page opens. Views call the operations by name.
import type { Backend } from '../backend';
import { createStateCell, type Store } from '../store/createStore';
import { offerBlobDownload } from '../store/download';
import { errorText } from '../store/errorText';
import {
  canVote,
  cleanTag,
  drawBallot,
  exportNames,
  leaderboardCsv,
  newRunId,
  readLeaderboard,
  readRunsList,
  runsJsonl,
  voteFor,
  votesCsv,
  type BallotEntry,
  type Leaderboard,
  type Run,
  type RunReply,
  type VoteOutcome,
} from './model';

export const NO_DESKTOP_RUNS = 'Runs live on your disk — open the desktop app to compare models.';

/** The intervals on screen come from a fixed seed, so the same votes always read the same. */
export const LEADERBOARD_SEED = 1;

/** How long an export file waits for the desktop to report the one before it. */
export const DOWNLOAD_WAIT_MS = 10_000;

/** What the comparison needs: its part of the back end, a download, a clock and dice. */
export interface CompareApi extends Pick<
  Backend,
  'hasBackend' | 'runsKeep' | 'runsVote' | 'runsList' | 'runsLeaderboard' | 'runsForget' | 'onDownloadSaved'
> {
  offerDownload(name: string, type: string, text: string): void;
  now(): number;
  random(): number;
}

export function compareApi(backend: Backend): CompareApi {
  return {
    hasBackend: backend.hasBackend,
    runsKeep: backend.runsKeep,
    runsVote: backend.runsVote,
    runsList: backend.runsList,
    runsLeaderboard: backend.runsLeaderboard,
    runsForget: backend.runsForget,
    onDownloadSaved: backend.onDownloadSaved,
    offerDownload: offerBlobDownload,
    now: () => Date.now(),
    random: () => Math.random(),
  };
}

/** One finished send, as the console hands it over. */
export interface FinishedSend {
  prompt: string;
  /** When the send started, milliseconds since the epoch. */
  at: number;
  replies: RunReply[];
}

export interface BallotState {
  runId: string;
  prompt: string;
  entries: BallotEntry[];
  /** What the voter chose; set once the vote is sent. */
  choice: { outcome: VoteOutcome; letter: string | null } | null;
  voting: boolean;
  /** The back end has the vote. */
  voted: boolean;
  revealed: boolean;
  error: string | null;
}

export interface BoardState {
  loading: boolean;
  error: string | null;
  board: Leaderboard | null;
  tags: string[];
  /** "" for every tag. */
  tagFilter: string;
  exporting: boolean;
  confirmingForget: boolean;
  forgetting: boolean;
  /** Where each exported file went, or why it did not. */
  notes: Array<{ text: string; failed: boolean }>;
}

export interface CompareState {
  /** The tag given to the runs kept from now on. */
  tag: string;
  /** The last send's outcome, kept or not. */
  lastRun: Run | null;
  /** The last send was kept by the back end. */
  lastKept: boolean;
  keepError: string | null;
  /** The blind-vote dialog, while open. */
  ballot: BallotState | null;
  page: BoardState;
}

export const createBoardState = (): BoardState => ({
  loading: true,
  error: null,
  board: null,
  tags: [],
  tagFilter: '',
  exporting: false,
  confirmingForget: false,
  forgetting: false,
  notes: [],
});

export const createCompareState = (): CompareState => ({
  tag: '',
  lastRun: null,
  lastKept: false,
  keepError: null,
  ballot: null,
  page: createBoardState(),
});

export interface CompareStore extends Store<CompareState> {
  setTag(tag: string): void;
  /** Records a finished send as the last run and keeps it on disk. */
  keepSend(send: FinishedSend): Promise<void>;

  /** Opens the blind vote on the last run, in a fresh random order. */
  openBallot(): void;
  closeBallot(): void;
  /** Sends the vote: `letter` names the best reply for "best". */
  vote(outcome: VoteOutcome, letter?: string): Promise<void>;
  reveal(): void;

  /** Loads the leaderboard page afresh and listens for saved downloads. */
  openBoard(): void;
  closeBoard(): void;
  loadBoard(): Promise<void>;
  setTagFilter(tag: string): void;
  /** Offers every kept run (JSON Lines), the votes and the leaderboard (CSV) as files. */
  exportRuns(): Promise<void>;
  askForget(): void;
  cancelForget(): void;
  confirmForget(): Promise<void>;
}

export function createCompareStore(api: CompareApi): CompareStore {
  const cell = createStateCell(createCompareState());
  const { update } = cell;
  const state = cell.getState;
  let boardSeq = 0;
  let boardOpen = false;
  let stopListening: (() => void) | undefined;
  // The desktop saves one download at a time: a second offered before the first is
  // reported would cancel it, so each export file waits for the report of the one before.
  let savedWaiters: Array<() => void> = [];
  const nextSaved = () =>
    new Promise<void>((resolve) => {
      const timer = setTimeout(done, DOWNLOAD_WAIT_MS);
      function done() {
        clearTimeout(timer);
        savedWaiters = savedWaiters.filter((w) => w !== done);
        resolve();
      }
      savedWaiters.push(done);
    });

  const updateBallot = (fn: (b: BallotState) => BallotState) =>
    update((s) => (s.ballot === null ? s : { ...s, ballot: fn(s.ballot) }));
  const updatePage = (fn: (p: BoardState) => BoardState) =>
    update((s) => {
      const page = fn(s.page);
      return page === s.page ? s : { ...s, page };
    });

  async function loadBoard() {
    const seq = ++boardSeq;
    updatePage((p) => ({ ...p, loading: true, error: null }));
    if (!api.hasBackend()) {
      updatePage((p) => ({ ...p, loading: false, board: null, tags: [], error: NO_DESKTOP_RUNS }));
      return;
    }
    const tag = state().page.tagFilter;
    try {
      const [list, board] = await Promise.all([
        api.runsList(),
        api.runsLeaderboard({ tag: tag || undefined, seed: LEADERBOARD_SEED }),
      ]);
      if (seq !== boardSeq) return;
      updatePage((p) => ({ ...p, loading: false, board: readLeaderboard(board), tags: readRunsList(list).tags }));
    } catch (e) {
      if (seq !== boardSeq) return;
      updatePage((p) => ({ ...p, loading: false, error: errorText(e) }));
    }
  }

  const store: CompareStore = {
    getState: cell.getState,
    subscribe: cell.subscribe,

    setTag(tag) {
      update((s) => (s.tag === tag ? s : { ...s, tag }));
    },

    async keepSend(send) {
      const run: Run = {
        id: newRunId(api.now(), api.random),
        at: Math.round(send.at),
        prompt: send.prompt,
        tag: cleanTag(state().tag),
        replies: send.replies,
      };
      update((s) => ({ ...s, lastRun: run, lastKept: false, keepError: null }));
      if (!api.hasBackend()) return;
      try {
        await api.runsKeep(run);
        update((s) => (s.lastRun?.id === run.id ? { ...s, lastKept: true } : s));
      } catch (e) {
        update((s) => (s.lastRun?.id === run.id ? { ...s, keepError: errorText(e) } : s));
      }
    },

    openBallot() {
      const run = state().lastRun;
      if (!canVote(run)) return;
      const entries = drawBallot(run!, api.random);
      update((s) => ({
        ...s,
        ballot: {
          runId: run!.id,
          prompt: run!.prompt,
          entries,
          choice: null,
          voting: false,
          voted: false,
          revealed: false,
          error: null,
        },
      }));
    },
    closeBallot() {
      update((s) => (s.ballot === null ? s : { ...s, ballot: null }));
    },
    async vote(outcome, letter) {
      const b = state().ballot;
      if (b === null || b.voting || b.voted) return;
      if (outcome === 'best' && !b.entries.some((e) => e.letter === letter)) return;
      const choice = { outcome, letter: outcome === 'best' ? letter! : null };
      updateBallot((x) => ({ ...x, choice, voting: true, error: null }));
      try {
        await api.runsVote(voteFor(b.runId, b.entries, outcome, choice.letter, api.now()));
        updateBallot((x) => (x.runId === b.runId ? { ...x, voting: false, voted: true } : x));
      } catch (e) {
        updateBallot((x) => (x.runId === b.runId ? { ...x, voting: false, choice: null, error: errorText(e) } : x));
      }
    },
    reveal() {
      updateBallot((b) => (b.voted && !b.revealed ? { ...b, revealed: true } : b));
    },

    openBoard() {
      if (boardOpen) return;
      boardOpen = true;
      update((s) => ({ ...s, page: createBoardState() }));
      if (api.hasBackend()) {
        stopListening = api.onDownloadSaved((outcome) => {
          updatePage((p) => ({
            ...p,
            notes: [
              ...p.notes,
              'path' in outcome
                ? { text: `Saved to ${outcome.path}`, failed: false }
                : { text: `Export failed: ${outcome.error}`, failed: true },
            ],
          }));
          savedWaiters[0]?.();
        });
      }
      void loadBoard();
    },
    closeBoard() {
      boardOpen = false;
      boardSeq++;
      stopListening?.();
      stopListening = undefined;
      for (const release of [...savedWaiters]) release();
    },
    loadBoard,
    setTagFilter(tag) {
      if (tag === state().page.tagFilter) return;
      updatePage((p) => ({ ...p, tagFilter: tag }));
      void loadBoard();
    },

    async exportRuns() {
      if (!api.hasBackend() || state().page.exporting) return;
      updatePage((p) => ({ ...p, exporting: true, notes: [], error: null }));
      try {
        // Every kept run, whatever the filter on screen: the export is the whole record.
        const [list, board] = await Promise.all([api.runsList(), api.runsLeaderboard({ seed: LEADERBOARD_SEED })]);
        const { runs } = readRunsList(list);
        const names = exportNames(api.now());
        const files: Array<[string, string, string]> = [
          [names.runs, 'application/x-ndjson', runsJsonl(runs)],
          [names.votes, 'text/csv', votesCsv(runs)],
          [names.leaderboard, 'text/csv', leaderboardCsv(readLeaderboard(board))],
        ];
        for (const [name, type, text] of files) {
          const saved = nextSaved();
          api.offerDownload(name, type, text);
          await saved;
        }
      } catch (e) {
        updatePage((p) => ({ ...p, error: errorText(e) }));
      } finally {
        updatePage((p) => ({ ...p, exporting: false }));
      }
    },
    askForget() {
      updatePage((p) => (p.confirmingForget ? p : { ...p, confirmingForget: true }));
    },
    cancelForget() {
      updatePage((p) => (p.forgetting ? p : { ...p, confirmingForget: false }));
    },
    async confirmForget() {
      const p = state().page;
      if (!p.confirmingForget || p.forgetting) return;
      updatePage((x) => ({ ...x, forgetting: true }));
      try {
        await api.runsForget();
        update((s) => ({ ...s, lastKept: false }));
        updatePage((x) => ({ ...x, tagFilter: '' }));
        await loadBoard();
      } catch (e) {
        updatePage((x) => ({ ...x, error: errorText(e) }));
      } finally {
        updatePage((x) => ({ ...x, forgetting: false, confirmingForget: false }));
      }
    },
  };
  return store;
}
