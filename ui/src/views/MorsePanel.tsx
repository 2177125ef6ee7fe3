import { useEffect, useRef, useState, type InputHTMLAttributes, type KeyboardEvent } from 'react';
import {
  clampWpm,
  decodeTyped,
  DEFAULT_WPM,
  encodeText,
  filterTyped,
  isCorrectAnswer,
  MAX_WPM,
  MIN_WPM,
  pickTrainingChar,
} from '../radio/morse';
import { appendPracticeLog, makePracticeEntry, type CwMode } from '../radio/practiceLog';
import {
  hasDesktop,
  listInputs,
  onDecoded,
  onLevel,
  setReceiverVolume,
  startReceiver,
  stopReceiver,
  tuneReceiver,
  type CwEvent,
  type ReceiverSource,
} from '../radio/receiver';
import { playMorse } from '../radio/sidetone';
import { RadioMark, Spinner } from './icons';
import { AntennaMark, SpeakerMark, StopSquareMark } from './libraryIcons';
import './MorsePanel.css';

export const NEEDS_DESKTOP = 'Live audio decode needs the desktop app.';
export const MODE_TOOLTIPS: Record<CwMode, string> = {
  auto: 'Type dots and dashes, or decode a live CW tone from the microphone.',
  train: 'Practice mode — the app sends a random character and you name it.',
  off: 'Hide the Morse panel entirely.',
};
const TOGGLE_TOOLTIPS = {
  stop: 'Stop listening',
  sdr: 'Decode a real CW tone received directly through an RTL-SDR dongle — no GQRX, no virtual audio cable.',
  mic: 'Decode a real CW tone from the microphone — a radio\u2019s audio, a practice oscillator, or a straight key.',
};
const INPUT_TOOLTIP =
  'Where the tone is coming from. Default microphone for a radio plugged into the mic jack; a USB interface for a rig. Restart AUDIO IN to apply.';
const FREQ_TOOLTIP =
  'RF dial frequency, in Hz — e.g. 7030000 for 40m CW. Retunes live, no need to restart AUDIO IN. A different control from TONE below: this picks the radio frequency, TONE picks the audio pitch of the decoded note.';
const VOL_TOOLTIP = 'Speaker playback level — applies live, doesn\u2019t affect the decoder.';
const TONE_TOOLTIP = 'Tune to the pitch of the CW note you\u2019re hearing. Restart AUDIO IN to apply.';

type Source = ReceiverSource;
type Verdict = 'correct' | 'wrong' | null;

const MAX_FREQ_HZ = 4294967295;

/** The bridge rejects with plain strings; anything else is shown by its message. */
const errorText = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

/** level of a cw-level payload, 0 when it is not a number in 0..1. */
function levelOf(e: CwEvent): number {
  return typeof e.level === 'number' && Number.isFinite(e.level) ? Math.min(1, Math.max(0, e.level)) : 0;
}

/** The CW MODE switch of the composer's header. */
export function CwModeSwitch({ mode, onChange }: { mode: CwMode; onChange: (mode: CwMode) => void }) {
  const buttons: Array<[CwMode, string]> = [
    ['auto', 'AUTO'],
    ['train', 'TRAIN'],
    ['off', 'OFF'],
  ];
  return (
    <span className="cw-mode" role="group" aria-label="CW mode" data-testid="cw-mode">
      <RadioMark />
      <span className="cw-mode__caption">CW MODE</span>
      {buttons.map(([m, label]) => (
        <button
          key={m}
          type="button"
          className={`cw-mode__btn${mode === m ? ` cw-mode__btn--lit cw-mode__btn--${m}` : ''}`}
          aria-pressed={mode === m}
          title={MODE_TOOLTIPS[m]}
          data-testid={`cw-mode-${m}`}
          onClick={() => onChange(m)}
        >
          {label}
        </button>
      ))}
    </span>
  );
}

/**
 * A number box that lets the operator type freely: in-range values apply at once,
 * and leaving the box puts back the value in force.
 */
function NumberBox({
  value,
  onValue,
  accepts,
  onCommit,
  ...rest
}: {
  value: number;
  onValue: (n: number) => void;
  accepts: (n: number) => boolean;
  onCommit?: (text: string) => void;
} & Omit<InputHTMLAttributes<HTMLInputElement>, 'value' | 'onChange'>) {
  const [draft, setDraft] = useState<string | null>(null);
  return (
    <input
      type="number"
      {...rest}
      value={draft ?? String(value)}
      onChange={(e) => {
        setDraft(e.target.value);
        const n = e.target.value.trim() === '' ? NaN : Number(e.target.value);
        if (Number.isFinite(n) && accepts(n)) onValue(n);
      }}
      onBlur={() => {
        if (draft !== null) onCommit?.(draft);
        setDraft(null);
      }}
    />
  );
}

/** The Morse panel beside the composer's text: typed keying, training and live decode. */
export function MorsePanel({ mode }: { mode: CwMode }) {
  const [typed, setTyped] = useState('');
  const [playing, setPlaying] = useState(false);
  const [wpm, setWpm] = useState(DEFAULT_WPM);
  const [trainChar, setTrainChar] = useState<string | null>(null);
  const [answer, setAnswer] = useState('');
  const [verdict, setVerdict] = useState<Verdict>(null);
  const [attempted, setAttempted] = useState(0);
  const [correct, setCorrect] = useState(0);
  const [listening, setListening] = useState(false);
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [transcript, setTranscript] = useState('');
  const [tone, setTone] = useState(700);
  const [devices, setDevices] = useState<string[]>([]);
  const [device, setDevice] = useState('');
  const [level, setLevel] = useState(0);
  const [tonePresent, setTonePresent] = useState(false);
  const [decodedWpm, setDecodedWpm] = useState(0);
  const [source, setSource] = useState<Source>('mic');
  const [frequency, setFrequency] = useState(7030000);
  const [volume, setVolume] = useState(1);

  const sourceRef = useRef(source);
  sourceRef.current = source;
  const removed = useRef(false);

  const fetchDevices = () => {
    void listInputs().then((names) => {
      if (names) setDevices(names);
    });
  };

  useEffect(() => {
    removed.current = false;
    fetchDevices();
    return () => {
      // Leaving the screen stops whichever source was chosen, listening or not.
      removed.current = true;
      if (hasDesktop()) stopReceiver(sourceRef.current);
    };
  }, []);

  useEffect(() => {
    if (!listening) return;
    let attached = true;
    const stopDecode = onDecoded((e) => {
      if (!attached) return;
      setTranscript((t) => t + (typeof e.text === 'string' ? e.text : ''));
      if (typeof e.wpm === 'number' && e.wpm > 0) setDecodedWpm(e.wpm);
    });
    const stopLevel = onLevel((e) => {
      if (!attached) return;
      setLevel(levelOf(e));
      setTonePresent(e.mark === true);
    });
    return () => {
      attached = false;
      stopDecode();
      stopLevel();
    };
  }, [listening]);

  async function toggleListening() {
    setError(null);
    if (listening) {
      setListening(false);
      setTonePresent(false);
      setLevel(0);
      stopReceiver(source);
      return;
    }
    if (!hasDesktop()) {
      setError(NEEDS_DESKTOP);
      return;
    }
    const from = source;
    setStarting(true);
    try {
      await startReceiver(from, { frequencyHz: frequency, toneHz: tone, device });
      if (removed.current) {
        // The panel went away while the start was under way: nobody would stop it.
        stopReceiver(from);
        return;
      }
      setListening(true);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setStarting(false);
    }
  }

  function key(pattern: string) {
    setPlaying(true);
    void playMorse(pattern, wpm).finally(() => setPlaying(false));
  }

  function playNewCharacter() {
    const c = pickTrainingChar();
    setTrainChar(c);
    setAnswer('');
    setVerdict(null);
    key(encodeText(c));
  }

  function check() {
    // Once judged, a character is not counted again (Enter in the locked box).
    if (trainChar === null || verdict !== null) return;
    const right = isCorrectAnswer(answer, trainChar);
    setVerdict(right ? 'correct' : 'wrong');
    setAttempted((n) => n + 1);
    if (right) setCorrect((n) => n + 1);
  }

  function logAndEnd() {
    if (attempted === 0) return;
    appendPracticeLog(makePracticeEntry({ wpm, attempted, correct }));
    setAttempted(0);
    setCorrect(0);
    setTrainChar(null);
    setVerdict(null);
  }

  const onAnswerKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      check();
    }
  };

  if (mode === 'off') {
    return (
      <div className="morse morse--off" data-testid="morse-panel">
        <RadioMark size={16} /> CW OFF
      </div>
    );
  }

  const decoded = decodeTyped(typed);
  const toggleTitle = listening ? TOGGLE_TOOLTIPS.stop : TOGGLE_TOOLTIPS[source];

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
            value={wpm}
            accepts={(n) => n >= MIN_WPM && n <= MAX_WPM}
            onValue={setWpm}
            onCommit={(text) => setWpm((w) => clampWpm(text.trim() === '' ? NaN : Number(text), w))}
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
            disabled={listening}
            onClick={() => setSource('mic')}
            data-testid="morse-src-mic"
          >
            MIC
          </button>
          <button
            type="button"
            className={`morse__src${source === 'sdr' ? ' morse__src--lit' : ''}`}
            aria-pressed={source === 'sdr'}
            title="Built-in SDR — RTL-SDR dongle, no extra software"
            disabled={listening}
            onClick={() => setSource('sdr')}
            data-testid="morse-src-sdr"
          >
            SDR
          </button>
        </span>
        <button
          type="button"
          className={`morse__toggle${listening ? ' morse__toggle--on' : ''}`}
          title={toggleTitle}
          disabled={starting}
          aria-pressed={listening}
          onClick={() => void toggleListening()}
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

      {listening && (
        <div className="morse__live" data-testid="morse-live">
          <div className="morse__meter">
            <span
              className={`morse__lamp${tonePresent ? ' morse__lamp--on' : ''}`}
              title={tonePresent ? 'Tone detected' : 'No tone'}
              data-testid="morse-lamp"
            />
            <span className="morse__bar">
              <span
                className="morse__bar-fill"
                style={{ width: `${Math.round(level * 100)}%` }}
                data-testid="morse-level"
              />
            </span>
            <span className="morse__speed" data-testid="morse-speed">
              {decodedWpm > 0 ? `${Math.round(decodedWpm)} WPM` : '— WPM'}
            </span>
          </div>
          {source === 'mic' ? (
            <label className="morse__row">
              <span className="morse__label">INPUT</span>
              <select
                value={device}
                title={INPUT_TOOLTIP}
                onFocus={fetchDevices}
                onChange={(e) => setDevice(e.target.value)}
                data-testid="morse-input"
              >
                <option value="">System default input</option>
                {devices.map((d) => (
                  <option key={d} value={d}>
                    {d}
                  </option>
                ))}
              </select>
            </label>
          ) : (
            <>
              <label className="morse__row">
                <span className="morse__label">FREQ</span>
                <NumberBox
                  step={1000}
                  min={0}
                  value={frequency}
                  title={FREQ_TOOLTIP}
                  accepts={(n) => Number.isInteger(n) && n >= 0 && n <= MAX_FREQ_HZ}
                  onValue={(n) => {
                    setFrequency(n);
                    tuneReceiver(n);
                  }}
                  data-testid="morse-freq"
                />
                <span className="morse__readout">{`${(frequency / 1_000_000).toFixed(3)} MHz`}</span>
              </label>
              <label className="morse__row">
                <span className="morse__label">VOL</span>
                <input
                  type="range"
                  min={0}
                  max={1}
                  step={0.05}
                  value={volume}
                  title={VOL_TOOLTIP}
                  onChange={(e) => {
                    const v = Number(e.target.value);
                    setVolume(v);
                    setReceiverVolume(v);
                  }}
                  data-testid="morse-vol"
                />
                <span className="morse__readout">{`${Math.round(volume * 100)}%`}</span>
              </label>
            </>
          )}
          <label className="morse__row">
            <span className="morse__label">TONE</span>
            <input
              type="range"
              min={400}
              max={1200}
              step={10}
              value={tone}
              title={TONE_TOOLTIP}
              onChange={(e) => setTone(Number(e.target.value))}
              data-testid="morse-tone"
            />
            <span className="morse__readout">{`${tone} Hz`}</span>
          </label>
          <div
            className={`morse__transcript${transcript === '' ? ' morse__transcript--empty' : ''}`}
            data-testid="morse-transcript"
          >
            {transcript === '' ? 'listening for a tone…' : transcript}
          </div>
          <div className="morse__foot">
            <span className="morse__hint">speed inferred from timing — nothing configured</span>
            <button type="button" className="morse__btn" onClick={() => setTranscript('')} data-testid="morse-clear">
              CLEAR
            </button>
          </div>
        </div>
      )}

      {mode === 'auto' ? (
        <div className="morse__auto">
          <input
            className="morse__typed"
            value={typed}
            placeholder=".... . .-.. .-.. ---"
            aria-label="Dots and dashes"
            spellCheck={false}
            onChange={(e) => setTyped(filterTyped(e.target.value))}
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
              onClick={() => key(typed)}
              data-testid="morse-key"
            >
              {playing ? <Spinner /> : <SpeakerMark />} KEY IT
            </button>
          </div>
        </div>
      ) : (
        <div className="morse__train">
          {trainChar === null ? (
            <button
              type="button"
              className="morse__btn"
              disabled={playing}
              onClick={playNewCharacter}
              data-testid="morse-play"
            >
              {playing ? <Spinner /> : <SpeakerMark />} PLAY A CHARACTER
            </button>
          ) : (
            <div className="morse__row">
              <input
                className="morse__answer"
                value={answer}
                maxLength={1}
                placeholder="?"
                aria-label="Your answer"
                readOnly={verdict !== null}
                onChange={(e) => setAnswer(e.target.value.slice(0, 1))}
                onKeyDown={onAnswerKey}
                data-testid="morse-answer"
              />
              {verdict === null ? (
                <button type="button" className="morse__btn" onClick={check} data-testid="morse-check">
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
                onClick={() => void playMorse(encodeText(trainChar), wpm)}
                data-testid="morse-replay"
              >
                <SpeakerMark />
              </button>
              {verdict !== null && (
                <button
                  type="button"
                  className="morse__btn"
                  disabled={playing}
                  onClick={playNewCharacter}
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
              onClick={logAndEnd}
              data-testid="morse-log"
            >
              log &amp; end session
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
