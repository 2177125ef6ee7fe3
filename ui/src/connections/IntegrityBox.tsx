import { useEffect, useState } from 'react';
import { CloseMark, HashMark, Spinner, TickMark } from '../views/icons';
import { elapsedText, verdict, type HashBoxState } from './model';
import type { ConnectionsStore } from './store';

/** The time spent so far while `running`, ticking once a second, so a long hash shows progress. */
function useElapsed(running: boolean): string {
  const [times, setTimes] = useState<{ start: number; now: number } | null>(null);
  useEffect(() => {
    if (!running) return;
    const start = Date.now();
    setTimes({ start, now: start });
    const t = setInterval(() => setTimes({ start, now: Date.now() }), 1000);
    return () => {
      clearInterval(t);
      setTimes(null);
    };
  }, [running]);
  return times ? elapsedText(times.start, times.now) : '';
}

/** Model Weight Integrity: SHA-256 of a local file, compared with a pasted digest. */
export function IntegrityBox({ hash, store }: { hash: HashBoxState; store: ConnectionsStore }) {
  const elapsed = useElapsed(hash.hashing);
  const result = verdict(hash.digest, hash.expected);
  return (
    <section className="conn__box" data-testid="integrity-box">
      <h3 className="conn__box-title">
        <HashMark /> Model Weight Integrity
      </h3>
      <p className="conn__text">
        SHA-256 a local model file (.gguf, an Ollama blob under <code>~/.ollama/models/blobs/</code>, anything). This
        app has no list of known-good hashes to check against — paste the hash your model&apos;s source actually
        published and this confirms whether the file on your disk really matches it.
      </p>
      <form
        className="conn__row"
        onSubmit={(e) => {
          e.preventDefault();
          void store.hashFile();
        }}
      >
        <input
          className="conn__input conn__input--mono"
          type="text"
          placeholder="/path/to/model.gguf"
          aria-label="Model file path"
          value={hash.path}
          onChange={(e) => store.setHashPath(e.target.value)}
          data-testid="hash-path"
        />
        <button
          type="submit"
          className="conn__button conn__button--sky"
          disabled={hash.hashing || hash.path.trim() === ''}
          data-testid="hash-button"
        >
          {hash.hashing ? (
            <>
              <Spinner /> HASHING…{elapsed && <span className="conn__elapsed"> {elapsed}</span>}
            </>
          ) : (
            'SHA-256 IT'
          )}
        </button>
      </form>
      {hash.error && (
        <p className="conn__error" data-testid="hash-error">
          {hash.error}
        </p>
      )}
      {hash.digest !== null && (
        <div className="conn__digest-box">
          <span className="conn__label">COMPUTED</span>
          <code className="conn__digest" data-testid="hash-digest">
            {hash.digest}
          </code>
          <input
            className="conn__input conn__input--mono"
            type="text"
            placeholder="Paste the expected hash here to compare…"
            aria-label="Expected hash"
            value={hash.expected}
            onChange={(e) => store.setExpectedHash(e.target.value)}
            data-testid="hash-expected"
          />
          {result === 'match' && (
            <p className="conn__verdict conn__verdict--match" data-testid="hash-verdict">
              <TickMark /> MATCH — this file is exactly what that hash describes
            </p>
          )}
          {result === 'mismatch' && (
            <p className="conn__verdict conn__verdict--mismatch" data-testid="hash-verdict">
              <CloseMark /> MISMATCH — do not trust this file until you know why
            </p>
          )}
        </div>
      )}
    </section>
  );
}
