import { MAX_WPM, MIN_WPM } from '../radio/morse';
import type { CwMode } from '../radio/practiceLog';
import { useRadioStore } from '../radio/useRadioStore';
import { NumberBox } from '../widgets/NumberBox';
import { RadioMark } from './icons';
import { AntennaMark, SpeakerMark, StopSquareMark } from './libraryIcons';
import { MorseKeyer } from './MorseKeyer';
import { MorseLive } from './MorseLive';
import { MorseTrainer } from './MorseTrainer';
import '../widgets/darkSelect.css';
import './MorsePanel.css';

export { NEEDS_DESKTOP } from '../radio/store';

const TOGGLE_TOOLTIPS = {
  stop: 'Stop listening',
  sdr: 'Decode a real CW tone received directly through an RTL-SDR dongle — no GQRX, no virtual audio cable.',
  mic: 'Decode a real CW tone from the microphone — a radio\u2019s audio, a practice oscillator, or a straight key.',
};

/**
 * The Morse panel beside the composer's text: typed keying, training and live decode.
 * Its state lives in the radio store for as long as the panel is shown (also while
 * the mode is OFF, so a running decode goes on).
 */
export function MorsePanel({ mode }: { mode: CwMode }) {
  const [state, store] = useRadioStore();

  if (mode === 'off') {
    return (
      <div className="morse morse--off" data-testid="morse-panel">
        <RadioMark size={16} /> CW OFF
      </div>
    );
  }

  const { listening, source, error } = state;
  const sourceLocked = listening || state.starting;
  return (
    <div className="morse" data-testid="morse-panel" data-mode={mode}>
      <div className="morse__head">
        <span className="morse__title">{mode === 'auto' ? 'CW — TYPED' : 'CW — TRAINING'}</span>
        <span className="morse__spacer" />
        <label className="morse__wpm">
          <span>WPM</span>
          <NumberBox
            min={MIN_WPM}
            max={MAX_WPM}
            value={state.wpm}
            accepts={(n) => n >= MIN_WPM && n <= MAX_WPM}
            onValue={store.setWpm}
            onCommit={store.commitWpm}
            aria-label="WPM"
            data-testid="morse-wpm"
          />
        </label>
        <span className="morse__source" role="group" aria-label="Source">
          <button
            type="button"
            className={`morse__src${source === 'mic' ? ' morse__src--lit' : ''}`}
            aria-pressed={source === 'mic'}
            title="Microphone / line-in"
            disabled={sourceLocked}
            onClick={() => store.setSource('mic')}
            data-testid="morse-src-mic"
          >
            MIC
          </button>
          <button
            type="button"
            className={`morse__src${source === 'sdr' ? ' morse__src--lit' : ''}`}
            aria-pressed={source === 'sdr'}
            title="Built-in SDR — RTL-SDR dongle, no extra software"
            disabled={sourceLocked}
            onClick={() => store.setSource('sdr')}
            data-testid="morse-src-sdr"
          >
            SDR
          </button>
        </span>
        <button
          type="button"
          className={`morse__toggle${listening ? ' morse__toggle--on' : ''}`}
          title={listening ? TOGGLE_TOOLTIPS.stop : TOGGLE_TOOLTIPS[source]}
          disabled={state.starting}
          aria-pressed={listening}
          onClick={() => void store.toggleListening()}
          data-testid="morse-listen"
        >
          {listening ? (
            <>
              <StopSquareMark /> LISTENING
            </>
          ) : (
            <>{source === 'sdr' ? <AntennaMark /> : <SpeakerMark />} AUDIO IN</>
          )}
        </button>
      </div>

      {error !== null && (
        <div className="morse__error" role="alert" data-testid="morse-error">
          {error}
        </div>
      )}

      {listening && <MorseLive state={state} store={store} />}

      {mode === 'auto' ? <MorseKeyer state={state} store={store} /> : <MorseTrainer state={state} store={store} />}
    </div>
  );
}
