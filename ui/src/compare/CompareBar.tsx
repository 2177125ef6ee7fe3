import { lazy, Suspense, useState } from 'react';
import '../widgets/toolButton.css';
import { BlindVoteDialog } from '../views/BlindVoteDialog';
import { canVote, TAG_MAX } from './model';
import type { CompareStore } from './store';
import { useCompareState } from './useCompare';
import './compare.css';

// The diff library comes with the view, in its own chunk, when DIFF is first opened.
const DiffView = lazy(() => import('../views/DiffView').then((m) => ({ default: m.DiffView })));

/** The row under the composer: the run tag, BLIND VOTE and DIFF on the last send. */
export function CompareBar({ store }: { store: CompareStore }) {
  const state = useCompareState(store);
  const [diffOpen, setDiffOpen] = useState(false);
  const run = state.lastRun;
  return (
    <section className="compare" aria-label="Compare replies">
      <div className="compare__bar">
        <label className="compare__tag">
          <span>TAG</span>
          <input
            type="text"
            value={state.tag}
            maxLength={TAG_MAX}
            placeholder="e.g. code"
            title="A tag for the runs kept from now on; the leaderboard can be filtered by it"
            onChange={(e) => store.setTag(e.target.value)}
            data-testid="run-tag"
          />
        </label>
        <span className="compare__spacer" />
        {state.keepError && (
          <span className="compare__error" role="status" data-testid="keep-error">
            Run not kept: {state.keepError}
          </span>
        )}
        <button
          type="button"
          className="tool-button compare__button"
          disabled={!canVote(run)}
          title="Judge the last send's replies without knowing who wrote them"
          onClick={() => store.openBallot()}
          data-testid="blind-vote"
        >
          BLIND VOTE
        </button>
        <button
          type="button"
          className={`tool-button compare__button${diffOpen ? ' compare__button--on' : ''}`}
          aria-pressed={diffOpen}
          disabled={run === null || run.replies.length < 2}
          title="Compare two replies of the last send word by word"
          onClick={() => setDiffOpen((o) => !o)}
          data-testid="diff-toggle"
        >
          DIFF
        </button>
      </div>
      {diffOpen && run !== null && run.replies.length >= 2 && (
        <Suspense fallback={<p className="compare__loading">Loading the diff…</p>}>
          <DiffView key={run.id} run={run} />
        </Suspense>
      )}
      {state.ballot && <BlindVoteDialog ballot={state.ballot} store={store} />}
    </section>
  );
}
