// Test helpers: a fake desktop back end and console fixtures. Used by the tests only.
import type { DesktopBackend, StreamResult } from '../backend';
import { createDefaultConsoleState, type ChannelId, type ChannelState, type ConsoleState } from './model';
import { createConsoleStore, type ConsoleClock, type ConsoleStore } from './store';
import { desktopBackend } from '../backend';

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeBackend {
  calls: Call[];
  callsOf(command: string): Record<string, unknown>[];
  /** Replaces the handler of one command. */
  on(command: string, handler: Handler): void;
  /** Delivers an event of the shell to the page's listeners. */
  emit(event: string, payload: unknown): void;
}

/** Installs a fake back end; commands without a handler answer null. */
export function installFakeBackend(handlers: Record<string, Handler> = {}): FakeBackend {
  const table = new Map(Object.entries(handlers));
  const calls: Call[] = [];
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const backend: DesktopBackend = {
    invoke: async (command, args = {}) => {
      calls.push({ command, args });
      const h = table.get(command);
      return h ? h(args) : null;
    },
    listen: (event, callback) => {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      set.add(callback);
      return () => set.delete(callback);
    },
  };
  window.__BASTION_ANVIL__ = backend;
  return {
    calls,
    callsOf: (command) => calls.filter((c) => c.command === command).map((c) => c.args),
    on: (command, handler) => void table.set(command, handler),
    emit: (event, payload) => {
      for (const l of [...(listeners.get(event) ?? [])]) l(payload);
    },
  };
}

export function removeFakeBackend() {
  delete window.__BASTION_ANVIL__;
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(reason: unknown): void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (r: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** A clock the test moves by hand. */
export function manualClock(startMs = Date.UTC(2025, 0, 31, 12, 0, 0)) {
  let wall = startMs;
  let mono = 0;
  const clock: ConsoleClock & { advance(ms: number): void } = {
    now: () => wall,
    monotonic: () => mono,
    random: () => 0.123456789,
    advance(ms) {
      wall += ms;
      mono += ms;
    },
  };
  return clock;
}

export const SESSION = '11111111-2222-4333-8444-555555555555';

/** A store whose clock is manual and whose given channels are armed with one model each. */
export function armedStore(
  armed: Partial<Record<ChannelId, string>>,
  clock: ConsoleClock = manualClock(),
): ConsoleStore {
  const store = createConsoleStore(desktopBackend, { sessionId: SESSION, clock });
  const found: Record<string, { port: number; models: string[] }> = {};
  let port = 9001;
  for (const [id, model] of Object.entries(armed)) found[id] = { port: port++, models: [model!] };
  store.applyLocalDetection(found);
  return store;
}

/** A console state with some channel fields overridden. */
export function stateWith(
  channels: Partial<Record<ChannelId, Partial<ChannelState>>>,
  rest: Partial<ConsoleState> = {},
): ConsoleState {
  const base = createDefaultConsoleState(SESSION);
  const merged = { ...base.channels } as Record<ChannelId, ChannelState>;
  for (const [id, fields] of Object.entries(channels))
    merged[id as ChannelId] = { ...merged[id as ChannelId], ...fields };
  return { ...base, channels: merged, ...rest };
}

/**
 * A console over a fake back end whose streams end when the test resolves their answers,
 * and whose frames are drawn only when the test calls `drawFrames`. Review is off (RFT 1).
 */
export function streamingConsole(
  found: Record<string, { port: number; models: string[] }>,
  handlers: Record<string, Handler> = {},
) {
  const frames: Array<() => void> = [];
  const streams: Array<{ args: Record<string, unknown>; answer: Deferred<StreamResult> }> = [];
  const fake = installFakeBackend({
    dispatch_local_stream: (args) => {
      const answer = deferred<StreamResult>();
      streams.push({ args, answer });
      return answer.promise;
    },
    ...handlers,
  });
  const store = createConsoleStore(desktopBackend, {
    sessionId: SESSION,
    clock: manualClock(),
    frame: (cb) => frames.push(cb),
  });
  store.applyLocalDetection(found);
  store.setRftLevel(1);
  const drawFrames = () => frames.splice(0).forEach((f) => f());
  /** Draws frames until none is asked for: every strip has taken its turn, every delta is drawn. */
  const drawAllFrames = () => {
    for (let i = 0; i < 100 && frames.length > 0; i++) drawFrames();
  };
  return { fake, store, streams, drawFrames, drawAllFrames };
}
