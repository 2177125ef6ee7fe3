import { describe, expect, it } from 'vitest';
import type { CwEvent } from '../backend';
import type { ReceiverBackend } from './receiver';
import { createRadioStore, NEEDS_DESKTOP } from './store';

/** A stand-in back end handed to the store: records calls, settles starts when told. */
function standIn(desktop = true) {
  const calls: Array<[string, ...unknown[]]> = [];
  const listeners = { decode: new Set<(e: CwEvent) => void>(), level: new Set<(e: CwEvent) => void>() };
  let startAnswer: Promise<null> = Promise.resolve(null);
  const call =
    (name: string) =>
    (...args: unknown[]) => {
      calls.push([name, ...args]);
      return name === 'cwStart' || name === 'sdrStart' ? startAnswer : Promise.resolve(null);
    };
  const on = (set: Set<(e: CwEvent) => void>) => (cb: (e: CwEvent) => void) => {
    set.add(cb);
    return () => void set.delete(cb);
  };
  const backend: ReceiverBackend = {
    hasBackend: () => desktop,
    cwListInputs: async () => ['Mic'],
    cwStart: call('cwStart') as ReceiverBackend['cwStart'],
    cwStop: call('cwStop') as ReceiverBackend['cwStop'],
    cwSetTone: call('cwSetTone') as ReceiverBackend['cwSetTone'],
    sdrStart: call('sdrStart') as ReceiverBackend['sdrStart'],
    sdrStop: call('sdrStop') as ReceiverBackend['sdrStop'],
    sdrSetFrequency: call('sdrSetFrequency') as ReceiverBackend['sdrSetFrequency'],
    sdrSetVolume: call('sdrSetVolume') as ReceiverBackend['sdrSetVolume'],
    onCwDecode: on(listeners.decode),
    onCwLevel: on(listeners.level),
  };
  return {
    backend,
    calls,
    listeners,
    failStart: (text: string) => void (startAnswer = Promise.reject(text)),
    decode: (text: string, wpm: number | null) =>
      listeners.decode.forEach((l) => l({ morse: '', text, wpm, level: null, mark: false })),
  };
}

const silent = () => Promise.resolve();

describe('the radio store over a stand-in back end', () => {
  it.each([
    ['mic', [['cwStart', 700, '']], [['cwStop']]],
    ['sdr', [['sdrStart', 7030000, 700]], [['sdrStop']]],
  ] as const)(
    'listening from %s starts and stops that source and follows its events',
    async (source, started, stopped) => {
      const b = standIn();
      const store = createRadioStore(b.backend, { key: silent });
      store.open();
      store.setSource(source);
      await store.toggleListening();
      expect(b.calls).toEqual(started);
      b.decode('C', 21);
      b.decode('Q', null);
      expect(store.getState()).toMatchObject({ listening: true, transcript: 'CQ', decodedWpm: 21 });
      const queued = [...b.listeners.decode][0];
      await store.toggleListening();
      expect(b.calls.slice(1)).toEqual(stopped);
      // An event the shell had queued before the stop is ignored too.
      queued({ morse: '', text: 'Z', wpm: 40, level: null, mark: false });
      expect(b.listeners.decode.size + b.listeners.level.size).toBe(0);
      b.decode('X', 30);
      expect(store.getState()).toMatchObject({ listening: false, transcript: 'CQ', decodedWpm: 21 });
    },
  );

  it.each([
    ['mic', [['cwSetTone', 650]]],
    ['sdr', []],
  ] as const)('a new TONE while listening from %s reaches the running decoder', async (source, retuned) => {
    const b = standIn();
    const store = createRadioStore(b.backend, { key: silent });
    store.open();
    store.setSource(source);
    store.setTone(600);
    expect(b.calls).toEqual([]);
    await store.toggleListening();
    b.calls.length = 0;
    store.setTone(650);
    expect(b.calls).toEqual(retuned);
    await store.toggleListening();
    b.calls.length = 0;
    store.setTone(700);
    expect(b.calls).toEqual([]);
  });

  it.each([
    ['without the desktop', false, null, NEEDS_DESKTOP],
    ['when the start fails', true, 'Already listening', 'Already listening'],
  ])('shows the error %s and stays off', async (_, desktop, failure, error) => {
    const b = standIn(desktop);
    if (failure !== null) b.failStart(failure);
    const store = createRadioStore(b.backend, { key: silent });
    store.open();
    await store.toggleListening();
    expect(store.getState()).toMatchObject({ listening: false, starting: false, error });
    expect(b.listeners.decode.size).toBe(0);
  });

  it.each([
    ['3', 5],
    ['41', 40],
    ['', 15],
    ['abc', 15],
    ['22', 22],
  ])('a speed box left at %j keys at %d', (text, wpm) => {
    const keyed: number[] = [];
    const store = createRadioStore(standIn().backend, { key: async (_, w) => void keyed.push(w) });
    store.commitWpm(text);
    store.setTyped('.-');
    store.keyTyped();
    expect(keyed).toEqual([wpm]);
  });

  it('judges the answer current when CHECK runs, once per character, and locks the answer after', () => {
    const store = createRadioStore(standIn().backend, { key: () => new Promise(() => {}), random: () => 0 });
    store.check();
    expect(store.getState().attempted).toBe(0);
    store.playCharacter(); // "A"
    store.setAnswer('ab');
    store.check();
    store.check();
    store.setAnswer('z');
    expect(store.getState()).toMatchObject({ answer: 'a', verdict: 'correct', attempted: 1, correct: 1 });
  });
});
