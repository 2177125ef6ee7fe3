import { useEffect, useRef, type KeyboardEvent } from 'react';
import { authorText, measureText, type BallotEntry } from '../compare/model';
import type { BallotState, CompareStore } from '../compare/store';
import '../widgets/toolButton.css';

/**
 * The blind vote: the last send's replies in a random order, lettered, with who wrote
 * them and their measures hidden until the vote is in and REVEAL is pressed.
 */
export function BlindVoteDialog({ ballot, store }: { ballot: BallotState; store: CompareStore }) {
  const box = useRef<HTMLDivElement>(null);

  // Focus moves into the dialog when it opens and back to where it was when it closes.
  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    box.current?.focus();
    return () => before?.focus();
  }, []);

  // Esc closes it wherever the focus is (a click on the backdrop leaves it on the page).
  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      store.closeBallot();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [store]);

  // Tab stays inside the dialog while it is open.
  function onKeyDown(e: KeyboardEvent<HTMLDivElement>) {
    if (e.key !== 'Tab' || !box.current) return;
    const stops = [...box.current.querySelectorAll<HTMLElement>('button:not(:disabled)')];
    if (stops.length === 0) return;
    const first = stops[0];
    const last = stops[stops.length - 1];
    const at = document.activeElement;
    if (e.shiftKey && (at === first || at === box.current)) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && at === last) {
      e.preventDefault();
      first.focus();
    }
  }

  const locked = ballot.voting || ballot.voted;
  const chosen = (outcome: string, letter: string | null = null) =>
    ballot.choice?.outcome === outcome && ballot.choice.letter === letter;

  return (
    <div className="ballot__backdrop">
      <div
        className="ballot"
        role="dialog"
        aria-modal="true"
        aria-labelledby="ballot-title"
        aria-describedby="ballot-prompt"
        tabIndex={-1}
        ref={box}
        onKeyDown={onKeyDown}
        data-testid="ballot"
      >
        <header className="ballot__head">
          <h2 id="ballot-title" className="ballot__title">
            BLIND VOTE
          </h2>
          <span className="compare__spacer" />
          <button
            type="button"
            className="tool-button compare__button"
            onClick={() => store.closeBallot()}
            data-testid="ballot-close"
          >
            CLOSE
          </button>
        </header>
        <p id="ballot-prompt" className="ballot__prompt">
          {ballot.prompt}
        </p>
        <div className="ballot__entries">
          {ballot.entries.map((entry) => (
            <Entry
              key={entry.letter}
              entry={entry}
              revealed={ballot.revealed}
              locked={locked}
              chosen={chosen('best', entry.letter)}
              onChoose={() => void store.vote('best', entry.letter)}
            />
          ))}
        </div>
        {ballot.error && (
          <p className="compare__error" role="alert" data-testid="ballot-error">
            {ballot.error}
          </p>
        )}
        <footer className="ballot__foot">
          <button
            type="button"
            className={`tool-button compare__button${chosen('tie') ? ' compare__button--on' : ''}`}
            disabled={locked}
            onClick={() => void store.vote('tie')}
            data-testid="ballot-tie"
          >
            TIE
          </button>
          <button
            type="button"
            className={`tool-button compare__button${chosen('bad') ? ' compare__button--on' : ''}`}
            disabled={locked}
            onClick={() => void store.vote('bad')}
            data-testid="ballot-bad"
          >
            ALL BAD
          </button>
          <span className="compare__spacer" />
          {ballot.voted && (
            <span className="ballot__note" role="status" data-testid="ballot-voted">
              Vote kept.
            </span>
          )}
          <button
            type="button"
            className="tool-button compare__button compare__button--lit"
            disabled={!ballot.voted || ballot.revealed}
            onClick={() => store.reveal()}
            data-testid="ballot-reveal"
          >
            REVEAL
          </button>
        </footer>
      </div>
    </div>
  );
}

function Entry(props: {
  entry: BallotEntry;
  revealed: boolean;
  locked: boolean;
  chosen: boolean;
  onChoose: () => void;
}) {
  const { entry, revealed, locked, chosen } = props;
  const r = entry.reply;
  return (
    <article
      className={`ballot__entry${chosen ? ' ballot__entry--chosen' : ''}`}
      aria-label={`Reply ${entry.letter}`}
      data-testid="ballot-entry"
      data-letter={entry.letter}
    >
      <header className="ballot__entry-head">
        <span className="ballot__letter">{entry.letter}</span>
        {entry.selfNamed && (
          <span className="ballot__badge" title="The reply mentions its own model's name" data-testid="names-model">
            names its model
          </span>
        )}
        <span className="compare__spacer" />
        <button
          type="button"
          className={`tool-button compare__button${chosen ? ' compare__button--on' : ''}`}
          disabled={locked}
          onClick={props.onChoose}
          data-testid="ballot-best"
        >
          {entry.letter} IS BEST
        </button>
      </header>
      {revealed && (
        <p className="ballot__author" data-testid="ballot-author">
          {authorText(r)} · TTFT {measureText(r.ttftMs, ' ms')} · {measureText(r.tokensPerSecond, ' t/s', 1)} ·{' '}
          {r.completionTokens} tokens
        </p>
      )}
      <div className="ballot__text">{r.text}</div>
    </article>
  );
}
