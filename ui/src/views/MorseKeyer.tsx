import { decodeTyped } from '../radio/morse';
import type { RadioState, RadioStore } from '../radio/store';
import { Spinner } from './icons';
import { SpeakerMark } from './libraryIcons';

/** AUTO mode: the typed dots and dashes, their decoding and KEY IT. */
export function MorseKeyer({ state, store }: { state: RadioState; store: RadioStore }) {
  const { typed, playing } = state;
  const decoded = decodeTyped(typed);
  return (
    <div className="morse__auto">
      <input
        className="morse__typed"
        value={typed}
        placeholder=".... . .-.. .-.. ---"
        aria-label="Dots and dashes"
        spellCheck={false}
        onChange={(e) => store.setTyped(e.target.value)}
        data-testid="morse-typed"
      />
      <div className="morse__row">
        <span
          className={`morse__decoded${decoded === '' ? ' morse__decoded--empty' : ''}`}
          title={decoded}
          data-testid="morse-decoded"
        >
          {decoded === '' ? 'decoded text appears here' : decoded}
        </span>
        <button
          type="button"
          className="morse__btn"
          disabled={typed.trim() === '' || playing}
          onClick={store.keyTyped}
          data-testid="morse-key"
        >
          {playing ? <Spinner /> : <SpeakerMark />} KEY IT
        </button>
      </div>
    </div>
  );
}
