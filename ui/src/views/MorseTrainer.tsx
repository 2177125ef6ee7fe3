import type { KeyboardEvent } from 'react';
import type { RadioState, RadioStore } from '../radio/store';
import { Spinner } from './icons';
import { SpeakerMark } from './libraryIcons';

/** TRAIN mode: a random character played, the answer judged, the score and its log. */
export function MorseTrainer({ state, store }: { state: RadioState; store: RadioStore }) {
  const { trainChar, verdict, playing, attempted, correct } = state;
  const onAnswerKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    store.check();
  };
  return (
    <div className="morse__train">
      {trainChar === null ? (
        <button
          type="button"
          className="morse__btn"
          disabled={playing}
          onClick={store.playCharacter}
          data-testid="morse-play"
        >
          {playing ? <Spinner /> : <SpeakerMark />} PLAY A CHARACTER
        </button>
      ) : (
        <div className="morse__row">
          <input
            className="morse__answer"
            value={state.answer}
            maxLength={1}
            placeholder="?"
            aria-label="Your answer"
            readOnly={verdict !== null}
            onChange={(e) => store.setAnswer(e.target.value)}
            onKeyDown={onAnswerKey}
            data-testid="morse-answer"
          />
          {verdict === null ? (
            <button type="button" className="morse__btn" onClick={store.check} data-testid="morse-check">
              CHECK
            </button>
          ) : (
            <span className={`morse__verdict morse__verdict--${verdict}`} data-testid="morse-verdict">
              {verdict === 'correct' ? 'CORRECT' : `WAS ${trainChar}`}
            </span>
          )}
          <button
            type="button"
            className="morse__btn"
            title="Play it again"
            aria-label="Play it again"
            onClick={store.replay}
            data-testid="morse-replay"
          >
            <SpeakerMark />
          </button>
          {verdict !== null && (
            <button
              type="button"
              className="morse__btn"
              disabled={playing}
              onClick={store.playCharacter}
              data-testid="morse-next"
            >
              NEXT
            </button>
          )}
        </div>
      )}
      <div className="morse__row">
        <span className="morse__score" data-testid="morse-score">{`${correct}/${attempted} correct`}</span>
        <span className="morse__spacer" />
        <button
          type="button"
          className="morse__btn morse__btn--quiet"
          disabled={attempted === 0}
          onClick={store.logAndEnd}
          data-testid="morse-log"
        >
          log &amp; end session
        </button>
      </div>
    </div>
  );
}
