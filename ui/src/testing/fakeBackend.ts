// A stand-in for the desktop shell's global object in component tests: records every
// command, answers from a table (a value, a rejection, or a promise the test settles),
// and lets the test emit events to the page's listeners.

export type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export interface FakeBackend {
  calls: Array<[string, Record<string, unknown>]>;
  /** Command names in call order. */
  names(): string[];
  answer(command: string, answer: Answer): void;
  fail(command: string, error: string): void;
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  remove(): void;
}

export function installFakeBackend(answers: Record<string, Answer> = {}): FakeBackend {
  const table = new Map<string, Answer>(Object.entries(answers));
  const failures = new Map<string, string>();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const calls: Array<[string, Record<string, unknown>]> = [];
  window.__BASTION_ANVIL__ = {
    invoke(command, args = {}) {
      calls.push([command, args]);
      const error = failures.get(command);
      if (error !== undefined) return Promise.reject(error);
      const a = table.get(command);
      return Promise.resolve(
        typeof a === 'function' ? (a as (x: Record<string, unknown>) => unknown)(args) : (a ?? null),
      );
    },
    listen(event, callback) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry = (p: unknown) => callback(p);
      set.add(entry);
      return () => void set.delete(entry);
    },
  };
  return {
    calls,
    names: () => calls.map(([c]) => c),
    answer: (command, answer) => {
      failures.delete(command);
      table.set(command, answer);
    },
    fail: (command, error) => void failures.set(command, error),
    emit: (event, payload) => {
      for (const l of [...(listeners.get(event) ?? [])]) l(payload);
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    remove: () => {
      delete window.__BASTION_ANVIL__;
    },
  };
}

/** A promise with its settle functions, for answers that arrive when the test says so. */
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
