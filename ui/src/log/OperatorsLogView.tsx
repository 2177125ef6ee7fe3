import {
  ChevronLeft,
  ChevronRight,
  DownloadMark,
  LockMark,
  LogMark,
  RadioMark,
  Spinner,
  TrashMark,
} from '../views/icons';
import {
  CATEGORY_BUTTONS,
  callsign,
  costText,
  figures,
  loggedText,
  pageCount,
  practiceScore,
  practiceTime,
  rangeText,
  sessionTail,
  trafficTone,
  withSeparators,
  type LogState,
} from './model';
import type { LogApi, LogStore } from './store';
import '../widgets/toolButton.css';
import { ConfirmButton } from '../widgets/ConfirmButton';
import { useLogStore } from './useLogStore';
import './OperatorsLogView.css';

/** The LOG view: the telemetry ledger, 50 records a page, newest first. */
export function OperatorsLogView({ api }: { api?: LogApi }) {
  const [state, store] = useLogStore(api);
  return (
    <section className="oplog" data-testid="operators-log">
      <header className="oplog__heading">
        <h2 className="oplog__title">
          <LogMark size={18} /> Operator&apos;s Log
        </h2>
        <p className="oplog__lead" data-testid="log-lead">
          {withSeparators(state.total)} entries — every exchange this rig has logged, on this machine only
        </p>
        {state.ledgerPath && (
          <p className="oplog__path" data-testid="log-path">
            <LockMark /> Stored only on this machine — <code>{state.ledgerPath}</code>
          </p>
        )}
      </header>
      <Tools state={state} store={store} />
      {state.exportNote && (
        <p
          className={`oplog__note${state.exportNote.failed ? ' oplog__note--failed' : ''}`}
          data-testid="log-export-note"
          role="status"
        >
          {state.exportNote.text}
        </p>
      )}
      <div className="oplog__figures">
        {figures(state).map((f) => (
          <div className="oplog__figure" key={f.label} data-testid="log-figure">
            <span className="oplog__figure-label">{f.label}</span>
            <span className="oplog__figure-value">{f.value}</span>
          </div>
        ))}
      </div>
      <Table state={state} store={store} />
      <Pager state={state} store={store} />
      <PracticeList state={state} />
    </section>
  );
}

function Tools({ state, store }: { state: LogState; store: LogStore }) {
  return (
    <div className="oplog__tools">
      <div className="oplog__categories" role="group" aria-label="Category">
        {CATEGORY_BUTTONS.map(({ value, label }) => (
          <button
            key={value}
            type="button"
            className={`tool-button oplog__category${state.category === value ? ' oplog__category--on' : ''}`}
            aria-pressed={state.category === value}
            onClick={() => store.setCategory(value)}
          >
            {label}
          </button>
        ))}
      </div>
      <input
        className="oplog__filter"
        type="text"
        placeholder="Filter by model…"
        aria-label="Filter by model"
        value={state.filter}
        onChange={(e) => store.setFilter(e.target.value)}
        data-testid="log-filter"
      />
      <button
        type="button"
        className="tool-button oplog__button"
        disabled={state.rows.length === 0}
        onClick={() => store.exportCsv()}
        data-testid="log-csv"
      >
        <DownloadMark /> CSV
      </button>
      <ConfirmButton
        label="CLEAR ALL"
        question={`Delete all ${state.total} records?`}
        yesLabel="YES, DELETE"
        asking={state.confirming}
        busy={state.clearing}
        disabled={state.total === 0}
        onAsk={() => store.askClearAll()}
        onConfirm={() => void store.confirmClearAll()}
        onCancel={() => store.cancelClearAll()}
        testIds={{ ask: 'log-clear', question: 'log-confirm', yes: 'log-confirm-yes' }}
      />
    </div>
  );
}

const HEADS = ['Logged', 'Log Entry', 'Callsign', 'Traffic', 'Tokens', 'Cost USD', 'RFT', ''];

function Table({ state, store }: { state: LogState; store: LogStore }) {
  let body: React.ReactNode;
  const wide = (content: React.ReactNode, className: string, testId: string) => (
    <tr>
      <td colSpan={HEADS.length} className={className} data-testid={testId}>
        {content}
      </td>
    </tr>
  );
  if (state.loading) {
    body = wide(
      <>
        <Spinner /> Loading…
      </>,
      'oplog__message',
      'log-loading',
    );
  } else if (state.error !== null) {
    body = wide(state.error, 'oplog__message oplog__message--error', 'log-error');
  } else if (state.rows.length === 0) {
    body = wide(
      <>
        <strong>No log entries yet.</strong>
        <span>Every exchange a channel completes gets logged here automatically.</span>
      </>,
      'oplog__message oplog__message--empty',
      'log-empty',
    );
  } else {
    body = state.rows.map((r) => (
      <tr key={r.id} data-testid="log-row" data-id={r.id}>
        <td className="oplog__mono">{loggedText(r.created_at)}</td>
        <td className="oplog__mono oplog__dim">…{sessionTail(r.session_id)}</td>
        <td className="oplog__callsign">{callsign(r.model)}</td>
        <td className={`oplog__traffic oplog__traffic--${trafficTone(r.event_type)}`}>{r.event_type}</td>
        <td className="oplog__num">{withSeparators(r.tokens_consumed)}</td>
        <td className="oplog__num">{costText(r.cost_usd)}</td>
        <td className="oplog__num">{r.rft_level}</td>
        <td className="oplog__actions">
          <button
            type="button"
            className="oplog__delete"
            title="Delete row"
            aria-label="Delete row"
            disabled={state.deleting === r.id}
            onClick={() => void store.deleteRow(r.id)}
          >
            {state.deleting === r.id ? <Spinner /> : <TrashMark />}
          </button>
        </td>
      </tr>
    ));
  }
  return (
    <div className="oplog__table-box">
      <table className="oplog__table" data-testid="log-table">
        <thead>
          <tr>
            {HEADS.map((h, i) => (
              <th key={i}>{h}</th>
            ))}
          </tr>
        </thead>
        <tbody>{body}</tbody>
      </table>
    </div>
  );
}

function Pager({ state, store }: { state: LogState; store: LogStore }) {
  const pages = pageCount(state.total);
  if (pages <= 1) return null;
  return (
    <nav className="oplog__pager" aria-label="Pages">
      <button
        type="button"
        className="tool-button oplog__button"
        disabled={state.page === 0}
        onClick={() => store.prevPage()}
        data-testid="log-prev"
      >
        <ChevronLeft /> Prev
      </button>
      <span className="oplog__range" data-testid="log-range">
        {rangeText(state.page, state.total)}
      </span>
      <button
        type="button"
        className="tool-button oplog__button"
        disabled={state.page + 1 >= pages}
        onClick={() => store.nextPage()}
        data-testid="log-next"
      >
        Next <ChevronRight />
      </button>
    </nav>
  );
}

function PracticeList({ state }: { state: LogState }) {
  if (state.practiceLog.length === 0) return null;
  return (
    <section className="oplog__practice" data-testid="log-practice">
      <h3 className="oplog__practice-title">
        <RadioMark /> CW PRACTICE LOG
      </h3>
      <ul>
        {state.practiceLog.map((e) => {
          const score = practiceScore(e);
          return (
            <li key={e.id} data-testid="log-practice-entry">
              <span className="oplog__mono">{practiceTime(e.timestamp)}</span>
              <span className="oplog__mono">{e.wpm} WPM</span>
              <span className={`oplog__score${score.perfect ? ' oplog__score--perfect' : ''}`}>{score.text}</span>
            </li>
          );
        })}
      </ul>
    </section>
  );
}
