import { useEffect } from 'react';
import { measureText, ratingText, type LeaderRow } from '../compare/model';
import type { BoardState, CompareStore } from '../compare/store';
import { useCompareState } from '../compare/useCompare';
import '../widgets/darkSelect.css';
import '../widgets/toolButton.css';
import { ConfirmButton } from '../widgets/ConfirmButton';
import { DownloadMark, Spinner } from './icons';
import '../compare/compare.css';

const HEADS = ['Rank', 'Model', 'Rating (95 %)', 'Votes', 'Wins', 'Ties', 'Median TTFT', 'Median tok/s'];

/** The LEADERBOARD page: models ranked from the blind votes kept on this machine. */
export function LeaderboardView({ store }: { store: CompareStore }) {
  const { page } = useCompareState(store);
  useEffect(() => {
    store.openBoard();
    return () => store.closeBoard();
  }, [store]);
  return (
    <section className="board" data-testid="leaderboard">
      <header className="board__heading">
        <h2 className="board__title">Leaderboard</h2>
        <p className="board__lead" data-testid="board-lead">
          {page.board ? `${page.board.votes} ${page.board.votes === 1 ? 'vote' : 'votes'}` : '—'} — blind votes kept on
          this machine only. A model ranks ahead only when its interval clears the other&apos;s.
        </p>
      </header>
      <Tools page={page} store={store} />
      {page.notes.map((n, i) => (
        <p
          key={i}
          className={`compare__note${n.failed ? ' compare__error' : ''}`}
          role="status"
          data-testid="board-export-note"
        >
          {n.text}
        </p>
      ))}
      <Table page={page} />
    </section>
  );
}

function Tools({ page, store }: { page: BoardState; store: CompareStore }) {
  return (
    <div className="board__tools">
      <label className="compare__tag">
        <span>TAG</span>
        <select
          className="dark-select"
          value={page.tagFilter}
          onChange={(e) => store.setTagFilter(e.target.value)}
          aria-label="Filter by tag"
          data-testid="board-tag"
        >
          <option value="">ALL</option>
          {page.tags.map((t) => (
            <option key={t} value={t}>
              {t}
            </option>
          ))}
        </select>
      </label>
      <span className="compare__spacer" />
      <button
        type="button"
        className="tool-button compare__button"
        disabled={page.exporting || page.board === null}
        title="Every kept run as JSON Lines, with the votes and the leaderboard as CSV, to the download folder"
        onClick={() => void store.exportRuns()}
        data-testid="export-runs"
      >
        {page.exporting ? <Spinner /> : <DownloadMark />} EXPORT RUNS
      </button>
      <ConfirmButton
        label="FORGET RUNS"
        question="Forget every kept run and vote?"
        yesLabel="YES, FORGET"
        asking={page.confirmingForget}
        busy={page.forgetting}
        disabled={page.board === null}
        onAsk={() => store.askForget()}
        onConfirm={() => void store.confirmForget()}
        onCancel={() => store.cancelForget()}
        testIds={{ ask: 'forget-runs', question: 'forget-confirm', yes: 'forget-yes' }}
      />
    </div>
  );
}

function Table({ page }: { page: BoardState }) {
  const wide = (content: React.ReactNode, className: string, testId: string) => (
    <tr>
      <td colSpan={HEADS.length} className={className} data-testid={testId}>
        {content}
      </td>
    </tr>
  );
  let body: React.ReactNode;
  if (page.loading) {
    body = wide(
      <>
        <Spinner /> Loading…
      </>,
      'board__message',
      'board-loading',
    );
  } else if (page.error !== null) {
    body = wide(page.error, 'board__message compare__error', 'board-error');
  } else if (!page.board || page.board.models.length === 0) {
    body = wide(
      'No votes yet. Send a task to two or more channels, then cast a BLIND VOTE.',
      'board__message',
      'board-empty',
    );
  } else {
    body = page.board.models.map((m) => <Row key={m.model} row={m} />);
  }
  return (
    <div className="board__table-box">
      <table className="board__table" data-testid="board-table">
        <thead>
          <tr>
            {HEADS.map((h) => (
              <th key={h}>{h}</th>
            ))}
          </tr>
        </thead>
        <tbody>{body}</tbody>
      </table>
    </div>
  );
}

function Row({ row: m }: { row: LeaderRow }) {
  return (
    <tr data-testid="board-row" data-model={m.model}>
      <td className="board__num">{m.rank}</td>
      <td className="board__model">{m.model}</td>
      <td className="board__num">{ratingText(m)}</td>
      <td className="board__num">{m.votes}</td>
      <td className="board__num">{m.wins}</td>
      <td className="board__num">{m.ties}</td>
      <td className="board__num">{measureText(m.medianTtftMs, ' ms')}</td>
      <td className="board__num">{measureText(m.medianTokensPerSecond, '', 1)}</td>
    </tr>
  );
}
