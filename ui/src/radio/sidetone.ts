// The keying sidetone: a 700 Hz sine keyed on and off at PARIS timing (one unit is
// 1.2 / wpm seconds; a dot is one unit, a dash three, one unit between elements).

export const SIDETONE_HZ = 700;
export const SIDETONE_GAIN = 0.15;
/**
 * Lead-in before the first element and tail after the last one, in seconds, counted
 * from the moment the context runs: the first element starts a whole lead after the
 * clock it is scheduled on, never on a clock that has not started yet.
 */
export const LEAD_SECONDS = 0.05;
/** Extra wait after the schedule's end before the context is closed, in ms. */
export const CLOSE_MARGIN_MS = 100;
/**
 * Time the audio output still needs after the context's clock has passed the end:
 * WebKitGTK plays through GStreamer and PulseAudio, which buffer from a quarter to
 * over half a second on a busy machine and report no output latency; closing earlier
 * cuts the last element short.
 */
export const OUTPUT_DRAIN_MS = 1000;

export interface KeyedElement {
  /** Start and end of the tone, in context seconds. */
  on: number;
  off: number;
}

export interface MorseSchedule {
  elements: KeyedElement[];
  /** The cursor after the last character, in context seconds. */
  end: number;
}

export const unitSeconds = (wpm: number) => 1.2 / wpm;

/** Where each element of `pattern` sounds when the cursor starts at `start`. */
export function morseSchedule(pattern: string, wpm: number, start: number): MorseSchedule {
  const u = unitSeconds(wpm);
  const elements: KeyedElement[] = [];
  let t = start;
  for (const c of pattern) {
    if (c === '.' || c === '-') {
      const length = c === '.' ? u : 3 * u;
      elements.push({ on: t, off: t + length });
      t += length + u;
    } else if (c === ' ') {
      t += 2 * u;
    } else if (c === '/') {
      t += 4 * u;
    }
  }
  return { elements, end: t };
}

/** The parts of a Web Audio context that keying uses (a fake stands in for tests). */
export interface SidetoneContext {
  readonly currentTime: number;
  /** 'suspended' until the output starts; absent where the context always runs. */
  readonly state?: string;
  resume?(): Promise<void>;
  readonly destination: unknown;
  createOscillator(): {
    type: string;
    frequency: { value: number };
    connect(node: unknown): unknown;
    start(when?: number): void;
    stop(when?: number): void;
  };
  createGain(): {
    gain: { value: number; setValueAtTime(value: number, time: number): unknown };
    connect(node: unknown): unknown;
  };
  close(): Promise<void>;
}

export interface SidetoneDeps {
  createContext?: () => SidetoneContext;
  setTimer?: (fn: () => void, ms: number) => void;
}

function defaultContext(): SidetoneContext {
  return new AudioContext() as unknown as SidetoneContext;
}

/**
 * Plays `pattern` through a new audio context and resolves once the sound is over
 * and the context has been closed. Without Web Audio it resolves at once.
 *
 * A new context may start suspended (a page's first sound, WebKit's audio pipeline
 * starting up): its clock stands still until the output runs, and an element
 * scheduled on it before then is clipped or lost when the clock jumps on. So the
 * resume is awaited and the schedule is read from the clock only after it.
 */
export async function playMorse(pattern: string, wpm: number, deps: SidetoneDeps = {}): Promise<void> {
  const createContext = deps.createContext ?? defaultContext;
  const setTimer = deps.setTimer ?? ((fn, ms) => void setTimeout(fn, ms));
  let ctx: SidetoneContext;
  try {
    ctx = createContext();
  } catch {
    return;
  }
  if (ctx.state !== undefined && ctx.state !== 'running' && ctx.resume) {
    try {
      await ctx.resume();
    } catch {
      // A context that will not resume plays nothing; it is closed as usual below.
    }
  }
  const osc = ctx.createOscillator();
  const gain = ctx.createGain();
  osc.type = 'sine';
  osc.frequency.value = SIDETONE_HZ;
  gain.gain.value = 0;
  osc.connect(gain);
  gain.connect(ctx.destination);
  const now = ctx.currentTime;
  gain.gain.setValueAtTime(0, now);
  osc.start(now);

  const schedule = morseSchedule(pattern, wpm, now + LEAD_SECONDS);
  for (const { on, off } of schedule.elements) {
    gain.gain.setValueAtTime(SIDETONE_GAIN, on);
    gain.gain.setValueAtTime(0, off);
  }
  osc.stop(schedule.end + LEAD_SECONDS);

  const waitMs = (schedule.end - ctx.currentTime) * 1000 + CLOSE_MARGIN_MS + OUTPUT_DRAIN_MS;
  return new Promise<void>((resolve) => {
    setTimer(() => {
      // A context that fails to close is dropped all the same.
      Promise.resolve()
        .then(() => ctx.close())
        .catch(() => {})
        .then(resolve);
    }, waitMs);
  });
}
