// The Morse panel's store: one RadioState, changed only by the named operations
// below. It runs the live decode (start, stop, the decoder's events), the keyings,
// the training score and the practice log; the panel renders the state and calls the
// operations. Each operation reads the state current when it runs.
import { createStateCell, type Store } from '../store/createStore';
import { errorText } from '../store/errorText';
import {
  clampWpm,
  DEFAULT_WPM,
  encodeText,
  filterTyped,
  isCorrectAnswer,
  MAX_WPM,
  MIN_WPM,
  pickTrainingChar,
} from './morse';
import { appendPracticeLog, makePracticeEntry } from './practiceLog';
import { createReceiver, type CwEvent, type ReceiverBackend, type ReceiverSource } from './receiver';
import { playMorse } from './sidetone';

export const NEEDS_DESKTOP = 'Live audio decode needs the desktop app.';
export const DEFAULT_TONE_HZ = 700;
export const DEFAULT_FREQUENCY_HZ = 7_030_000;
export const MAX_FREQ_HZ = 4_294_967_295;

export type Verdict = 'correct' | 'wrong' | null;

export interface RadioState {
  /** The AUTO mode input: dots, dashes, slashes and spaces only. */
  typed: string;
  /** A keying started by KEY IT, PLAY A CHARACTER or NEXT is sounding. */
  playing: boolean;
  /** Keying speed of the sidetone, MIN_WPM to MAX_WPM. */
  wpm: number;
  /** The character last played in TRAIN mode. */
  trainChar: string | null;
  answer: string;
  verdict: Verdict;
  attempted: number;
  correct: number;
  /** A live decode started by this panel is running. */
  listening: boolean;
  /** A start is under way. */
  starting: boolean;
  /** The last start error. */
  error: string | null;
  /** Every decoded text, concatenated. */
  transcript: string;
  /** The pitch to decode, Hz. */
  tone: number;
  devices: string[];
  /** The chosen input; empty is the system default. */
  device: string;
  level: number;
  tonePresent: boolean;
  /** The latest positive speed the decoder reported. */
  decodedWpm: number;
  source: ReceiverSource;
  /** The SDR dial frequency, Hz. */
  frequency: number;
  /** The SDR monitor volume, 0 to 1. */
  volume: number;
}

export function createRadioState(): RadioState {
  return {
    typed: '',
    playing: false,
    wpm: DEFAULT_WPM,
    trainChar: null,
    answer: '',
    verdict: null,
    attempted: 0,
    correct: 0,
    listening: false,
    starting: false,
    error: null,
    transcript: '',
    tone: DEFAULT_TONE_HZ,
    devices: [],
    device: '',
    level: 0,
    tonePresent: false,
    decodedWpm: 0,
    source: 'mic',
    frequency: DEFAULT_FREQUENCY_HZ,
    volume: 1,
  };
}

export interface RadioStore extends Store<RadioState> {
  /** The panel is shown: fetches the device list. */
  open(): void;
  /** The panel is removed: stops the chosen source, listening or not, and stops listening to events. */
  close(): void;

  /** Asks for the audio inputs again; a failure leaves the list as it was. */
  fetchDevices(): void;
  /** AUDIO IN / LISTENING: starts or stops the live decode from the chosen source. */
  toggleListening(): Promise<void>;
  /** Ignored while listening or starting: the source of a running decode cannot change. */
  setSource(source: ReceiverSource): void;
  setDevice(device: string): void;
  setTone(hz: number): void;
  /** Retunes the running receiver at once. */
  setFrequency(hz: number): void;
  /** Sets the running receiver's monitor volume at once. */
  setVolume(volume: number): void;
  clearTranscript(): void;

  /** A keying speed in range applies as typed. */
  setWpm(wpm: number): void;
  /** The box was left with this text: the speed becomes it, clamped, or stays when it is no number. */
  commitWpm(text: string): void;

  /** Keeps only dots, dashes, slashes and spaces. */
  setTyped(text: string): void;
  /** KEY IT: plays the typed line. */
  keyTyped(): void;

  /** PLAY A CHARACTER / NEXT: a new random character, played. */
  playCharacter(): void;
  /** Plays the current character again (without blocking the other buttons). */
  replay(): void;
  setAnswer(text: string): void;
  /** Judges the answer once per character. */
  check(): void;
  /** Stores the run in the practice log and starts over. */
  logAndEnd(): void;
}

export interface RadioStoreOptions {
  /** Plays a pattern at a speed; the sidetone by default. */
  key?: (pattern: string, wpm: number) => Promise<void>;
  random?: () => number;
}

/** level of a cw-level payload, 0 when it is not a number in 0..1. */
function levelOf(e: CwEvent): number {
  return typeof e.level === 'number' && Number.isFinite(e.level) ? Math.min(1, Math.max(0, e.level)) : 0;
}

export function createRadioStore(backend: ReceiverBackend, options: RadioStoreOptions = {}): RadioStore {
  const receiver = createReceiver(backend);
  const key = options.key ?? playMorse;
  const cell = createStateCell(createRadioState());
  const { getState, patch, update } = cell;
  let shown = false;
  let detach: (() => void) | undefined;

  function attach() {
    if (detach) return;
    // An event the shell had already queued when listening stopped is ignored.
    let attached = true;
    const stopDecode = receiver.onDecoded((e) => {
      if (!attached) return;
      update((s) => {
        const text = typeof e.text === 'string' ? e.text : '';
        const decodedWpm = typeof e.wpm === 'number' && e.wpm > 0 ? e.wpm : s.decodedWpm;
        return text === '' && decodedWpm === s.decodedWpm ? s : { ...s, transcript: s.transcript + text, decodedWpm };
      });
    });
    const stopLevel = receiver.onLevel((e) => {
      if (attached) patch({ level: levelOf(e), tonePresent: e.mark === true });
    });
    detach = () => {
      attached = false;
      stopDecode();
      stopLevel();
    };
  }

  function stopEvents() {
    detach?.();
    detach = undefined;
  }

  /** A keying that sets `playing` while it sounds. */
  function keyBlocking(pattern: string) {
    patch({ playing: true });
    void key(pattern, getState().wpm).finally(() => patch({ playing: false }));
  }

  const store: RadioStore = {
    getState,
    subscribe: cell.subscribe,

    open() {
      shown = true;
      if (getState().listening) attach();
      store.fetchDevices();
    },
    close() {
      shown = false;
      stopEvents();
      if (receiver.hasDesktop()) receiver.stop(getState().source);
    },

    fetchDevices() {
      void receiver.listInputs().then((names) => {
        if (names) patch({ devices: names });
      });
    },

    async toggleListening() {
      const s = getState();
      if (s.starting) return;
      patch({ error: null });
      if (s.listening) {
        stopEvents();
        patch({ listening: false, tonePresent: false, level: 0 });
        receiver.stop(s.source);
        return;
      }
      if (!receiver.hasDesktop()) {
        patch({ error: NEEDS_DESKTOP });
        return;
      }
      const { source, frequency, tone, device } = s;
      patch({ starting: true });
      try {
        await receiver.start(source, { frequencyHz: frequency, toneHz: tone, device });
        if (!shown) {
          // The panel went away while the start was under way: nobody would stop it.
          receiver.stop(source);
          return;
        }
        attach();
        patch({ listening: true });
      } catch (e) {
        patch({ error: errorText(e) });
      } finally {
        patch({ starting: false });
      }
    },
    setSource(source) {
      const { listening, starting } = getState();
      // A start under way would otherwise run one source while the panel shows and stops the other.
      if (listening || starting) return;
      patch({ source });
    },
    setDevice(device) {
      patch({ device });
    },
    setTone(tone) {
      patch({ tone });
      // A decoder already listening follows the new tone at once.
      if (getState().listening) receiver.retune(getState().source, tone);
    },
    setFrequency(frequency) {
      patch({ frequency });
      receiver.tune(frequency);
    },
    setVolume(volume) {
      patch({ volume });
      receiver.setVolume(volume);
    },
    clearTranscript() {
      patch({ transcript: '' });
    },

    setWpm(wpm) {
      if (wpm >= MIN_WPM && wpm <= MAX_WPM) patch({ wpm });
    },
    commitWpm(text) {
      update((s) => {
        const wpm = clampWpm(text.trim() === '' ? NaN : Number(text), s.wpm);
        return wpm === s.wpm ? s : { ...s, wpm };
      });
    },

    setTyped(text) {
      patch({ typed: filterTyped(text) });
    },
    keyTyped() {
      const { typed, playing } = getState();
      if (typed.trim() === '' || playing) return;
      keyBlocking(typed);
    },

    playCharacter() {
      if (getState().playing) return;
      const trainChar = pickTrainingChar(options.random);
      patch({ trainChar, answer: '', verdict: null });
      keyBlocking(encodeText(trainChar));
    },
    replay() {
      const { trainChar, wpm } = getState();
      if (trainChar !== null) void key(encodeText(trainChar), wpm);
    },
    setAnswer(text) {
      if (getState().verdict !== null) return;
      patch({ answer: text.slice(0, 1) });
    },
    check() {
      update((s) => {
        // Once judged, a character is not counted again (Enter in the locked box).
        if (s.trainChar === null || s.verdict !== null) return s;
        const right = isCorrectAnswer(s.answer, s.trainChar);
        return {
          ...s,
          verdict: right ? 'correct' : 'wrong',
          attempted: s.attempted + 1,
          correct: s.correct + (right ? 1 : 0),
        };
      });
    },
    logAndEnd() {
      const { wpm, attempted, correct } = getState();
      if (attempted === 0) return;
      appendPracticeLog(makePracticeEntry({ wpm, attempted, correct }));
      patch({ attempted: 0, correct: 0, trainChar: null, verdict: null });
    },
  };
  return store;
}
