// Push-to-talk dictation for the composer: the talk state, the talk message, and what
// a transcript does to the composer's text. Plain TS; the talk button renders it.
import { errorKind, type Backend } from '../backend';
import { createStateCell, type Store } from '../store/createStore';
import { errorText } from '../store/errorText';

export type TalkState = 'idle' | 'recording' | 'transcribing';

export interface TalkSnapshot {
  state: TalkState;
  /** The talk message line's text; null hides the line. */
  message: string | null;
}

export const TALK_TOOLTIP = 'Hold to talk — transcribed on this device only, never sent to a cloud service';
export const HEARD_NOTHING = 'Heard nothing usable — hold the button and try again.';
/** The back end keeps at most five minutes of a recording; the button lets go by itself then. */
export const RECORDING_LIMIT_MS = 5 * 60 * 1000;
export const LIMIT_REACHED =
  'Recording stopped at the 5-minute limit; the transcript above is what was heard until then.';

/** The composer's text with a transcript added: trimmed text, one space, trimmed transcript. */
export function appendTranscript(current: string, transcript: string): string {
  const text = current.trim();
  const words = transcript.trim();
  return text === '' ? words : `${text} ${words}`;
}

/** Changes the composer's text from its value at the moment of the call. */
export type TextUpdate = (update: (current: string) => string) => void;

/** The part of the back end dictation uses. */
export type TalkBackend = Pick<Backend, 'talkbackStart' | 'talkbackStop' | 'talkbackModelPath'>;

/** Said at once when the button is pressed and there is no model, after the back end's own text naming both places. */
export const MODEL_HELP =
  'Put ggml-tiny.en.bin in one of those places; the README\'s section "Dictation and its speech model" says where to get it.';

/** Whether dictation can run: false (with the message shown) only when the model is known to be missing. */
async function modelReady(backend: TalkBackend, say: (message: string) => void): Promise<boolean> {
  try {
    await backend.talkbackModelPath();
    return true;
  } catch (e) {
    if (errorKind(e) !== 'model_missing') return true; // anything else: the recording says what is wrong
    say(`${errorText(e)}. ${MODEL_HELP}`);
    return false;
  }
}

export interface TalkStore extends Store<TalkSnapshot> {
  /** Button pressed: starts recording when idle. */
  press(updateText: TextUpdate): void;
  /** Button released or left: stops and transcribes when recording. */
  release(): void;
  /** Ends the limit timer (the view goes away). */
  dispose(): void;
}

export function createTalkStore(backend: TalkBackend, limitMs = RECORDING_LIMIT_MS): TalkStore {
  const cell = createStateCell<TalkSnapshot>({ state: 'idle', message: null });
  let starting = false;
  let held = false;
  let updateText: TextUpdate = () => {};
  let limitTimer: ReturnType<typeof setTimeout> | undefined;

  const set = cell.patch;
  const clearLimit = () => {
    if (limitTimer !== undefined) clearTimeout(limitTimer);
    limitTimer = undefined;
  };

  async function stop(byLimit: boolean) {
    clearLimit();
    set({ state: 'transcribing' });
    try {
      const transcript = await backend.talkbackStop();
      if (/\S/.test(transcript)) {
        updateText((current) => appendTranscript(current, transcript));
        set({ state: 'idle', message: byLimit ? LIMIT_REACHED : null });
      } else {
        set({ state: 'idle', message: HEARD_NOTHING });
      }
    } catch (e) {
      set({ state: 'idle', message: errorText(e) });
    }
  }

  return {
    getState: cell.getState,
    subscribe: cell.subscribe,
    press(update) {
      if (cell.getState().state !== 'idle' || starting) return;
      held = true;
      starting = true;
      updateText = update;
      set({ message: null });
      // The model is checked before the microphone opens, so a missing one never shows as recording.
      modelReady(backend, (message) => set({ message }))
        .then((ready) => (ready ? backend.talkbackStart().then(() => true) : false))
        .then(
          (started) => {
            starting = false;
            if (!started) return;
            set({ state: 'recording' });
            limitTimer = setTimeout(() => void stop(true), limitMs);
            // Let go while the microphone was still opening: stop at once, so the
            // recording does not run on with nobody holding the button.
            if (!held) void stop(false);
          },
          (e) => {
            starting = false;
            set({ message: errorText(e) });
          },
        );
    },
    release() {
      held = false;
      if (cell.getState().state === 'recording') void stop(false);
    },
    dispose: clearLimit,
  };
}
