import { describe, expect, it } from 'vitest';
import {
  morseSchedule,
  OUTPUT_DRAIN_MS,
  playMorse,
  SIDETONE_GAIN,
  SIDETONE_HZ,
  type SidetoneContext,
} from './sidetone';

/** An audio context that records what would be played. */
class FakeContext implements SidetoneContext {
  currentTime: number;
  destination = { name: 'speaker' };
  events: Array<[string, ...unknown[]]> = [];
  osc = {
    type: '',
    frequency: { value: 0 },
    connect: (n: unknown) => this.events.push(['osc.connect', n]),
    start: (t?: number) => void this.events.push(['osc.start', t]),
    stop: (t?: number) => void this.events.push(['osc.stop', t]),
  };
  gainNode = {
    gain: {
      value: -1,
      setValueAtTime: (v: number, t: number) => this.events.push(['gain', v, t]),
    },
    connect: (n: unknown) => this.events.push(['gain.connect', n]),
  };
  closed = 0;
  constructor(
    now = 2,
    private failClose = false,
  ) {
    this.currentTime = now;
  }
  createOscillator() {
    return this.osc;
  }
  createGain() {
    return this.gainNode;
  }
  close() {
    this.closed++;
    return this.failClose ? Promise.reject(new Error('closed twice')) : Promise.resolve();
  }
  /** [on, off] pairs of the keyed tone, in ms from the first element. */
  keyed(): Array<[number, number]> {
    const sets = this.events.filter((e) => e[0] === 'gain').slice(1) as Array<[string, number, number]>;
    const pairs: Array<[number, number]> = [];
    for (let i = 0; i < sets.length; i += 2) pairs.push([sets[i][2], sets[i + 1][2]]);
    const t0 = pairs[0]?.[0] ?? 0;
    return pairs.map(([on, off]) => [Math.round((on - t0) * 1000), Math.round((off - t0) * 1000)]);
  }
}

/** A context that starts suspended: its clock stands at 0 until resume() has run. */
class SuspendedContext extends FakeContext {
  state = 'suspended';
  resumes = 0;
  constructor(
    private startsAt: number,
    private failResume = false,
  ) {
    super(0);
  }
  resume() {
    this.resumes++;
    if (this.failResume) return Promise.reject(new Error('not allowed'));
    this.state = 'running';
    this.currentTime = this.startsAt;
    return Promise.resolve();
  }
}

async function play(pattern: string, wpm: number, ctx = new FakeContext()) {
  let timer: { fn: () => void; ms: number } | undefined;
  const done = playMorse(pattern, wpm, {
    createContext: () => ctx,
    setTimer: (fn, ms) => (timer = { fn, ms }),
  });
  // Let the start (and any resume) settle, as the page's event loop would.
  for (let i = 0; i < 5; i++) await Promise.resolve();
  return { ctx, done, timer: () => timer! };
}

describe('morse schedule', () => {
  // Element lengths and the silences between them, in ms, at three speeds.
  it.each([
    // wpm, unit ms, ". -" keyed as [on, off] ms from the first element
    [
      5,
      240,
      [
        [0, 240],
        [480 + 480, 480 + 480 + 720],
      ],
    ],
    [
      15,
      80,
      [
        [0, 80],
        [160 + 160, 160 + 160 + 240],
      ],
    ],
    [
      40,
      30,
      [
        [0, 30],
        [60 + 60, 60 + 60 + 90],
      ],
    ],
  ])('at %d wpm a unit is %d ms', async (wpm, unit, keyed) => {
    const { ctx } = await play('. -', wpm);
    expect(ctx.keyed()).toEqual(keyed);
    // A dot, the silence after it, a dash.
    const s = morseSchedule('.-', wpm, 0);
    expect(Math.round(s.elements[0].off * 1000)).toBe(unit);
    expect(Math.round((s.elements[1].on - s.elements[0].off) * 1000)).toBe(unit);
    expect(Math.round((s.elements[1].off - s.elements[1].on) * 1000)).toBe(3 * unit);
  });

  it('spaces letters by three units and words by seven', () => {
    const ms = (t: number) => Math.round(t * 1000);
    // At 15 wpm: "E E" — the gap between the dots is 1 + 2 units.
    const letters = morseSchedule('. .', 15, 0).elements;
    expect(ms(letters[1].on - letters[0].off)).toBe(240);
    // "E / E" — 1 + 2 + 4 + 2 = 9 units with the spaces around the slash, as typed.
    const words = morseSchedule('. / .', 15, 0).elements;
    expect(ms(words[1].on - words[0].off)).toBe(720);
    // Without spaces around it the slash gives 1 + 4 = 5 units.
    const tight = morseSchedule('./.', 15, 0).elements;
    expect(ms(tight[1].on - tight[0].off)).toBe(400);
  });

  it('ignores characters that are not elements or gaps', () => {
    expect(morseSchedule('.x-?', 15, 1)).toEqual(morseSchedule('.-', 15, 1));
    expect(morseSchedule('abc', 15, 1)).toEqual({ elements: [], end: 1 });
  });
});

describe('playMorse', () => {
  it('keys a 700 Hz sine at 0.15 from 50 ms after now and stops 50 ms after the end', async () => {
    const { ctx, timer } = await play('...', 15, new FakeContext(2));
    expect(ctx.osc.type).toBe('sine');
    expect(ctx.osc.frequency.value).toBe(SIDETONE_HZ);
    expect(ctx.gainNode.gain.value).toBe(0);
    const gains = ctx.events.filter((e) => e[0] === 'gain');
    expect(gains[0]).toEqual(['gain', 0, 2]);
    expect(gains[1][1]).toBe(SIDETONE_GAIN);
    expect(gains[1][2]).toBeCloseTo(2.05, 9);
    expect(ctx.events).toContainEqual(['osc.start', 2]);
    expect(ctx.events).toContainEqual(['gain.connect', ctx.destination]);
    // Three dots and their gaps: end = 2.05 + 6 units; stop 50 ms later.
    const stop = ctx.events.find((e) => e[0] === 'osc.stop')![1] as number;
    expect(stop).toBeCloseTo(2.05 + 6 * 0.08 + 0.05, 9);
    // The close waits for the end plus 100 ms and the output's drain.
    expect(timer().ms).toBeCloseTo((0.05 + 6 * 0.08) * 1000 + 100 + OUTPUT_DRAIN_MS, 6);
  });

  it('completes only after the timer has closed the context, also when closing fails', async () => {
    for (const failClose of [false, true]) {
      const { ctx, done, timer } = await play('-', 20, new FakeContext(0, failClose));
      let finished = false;
      void done.then(() => (finished = true));
      await Promise.resolve();
      expect(finished).toBe(false);
      expect(ctx.closed).toBe(0);
      timer().fn();
      await done;
      expect(ctx.closed).toBe(1);
    }
  });

  // The first element once started 50 ms after a clock that had not started yet: it
  // was clipped or lost when the output came up.
  it('schedules the first element a whole lead after a suspended context runs', async () => {
    const suspended = new SuspendedContext(7.5);
    const { ctx, timer } = await play('.', 20, suspended);
    expect(suspended.resumes).toBe(1);
    const gains = ctx.events.filter((e) => e[0] === 'gain');
    expect(gains[0]).toEqual(['gain', 0, 7.5]);
    expect(gains[1][2]).toBeCloseTo(7.55, 9);
    expect(ctx.events).toContainEqual(['osc.start', 7.5]);
    expect(timer().ms).toBeCloseTo((0.05 + 2 * 0.06) * 1000 + 100 + OUTPUT_DRAIN_MS, 6);
  });

  it('a running context is not resumed, and one that will not resume is still closed', async () => {
    const running = new SuspendedContext(9);
    running.state = 'running';
    running.currentTime = 3;
    await play('.', 20, running);
    expect(running.resumes).toBe(0);
    expect(running.events).toContainEqual(['osc.start', 3]);
    const refused = new SuspendedContext(1, true);
    const { done, timer } = await play('.', 20, refused);
    expect(refused.resumes).toBe(1);
    timer().fn();
    await done;
    expect(refused.closed).toBe(1);
  });

  it('resolves at once when no audio context can be made', async () => {
    await expect(
      playMorse('...', 15, {
        createContext: () => {
          throw new Error('no audio');
        },
      }),
    ).resolves.toBeUndefined();
  });
});
