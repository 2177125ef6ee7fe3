// The one shape of a page's store: a single state value, changed only through
// `update`, which hands each change the state current at that moment and tells the
// subscribers. Every store of the page (console, connections, log, talk, radio) is
// built on this; its named operations are the only callers of `update`.

export interface Store<S> {
  getState(): S;
  subscribe(listener: () => void): () => void;
}

export interface StateCell<S> extends Store<S> {
  /** Applies `fn` to the current state; an unchanged result notifies nobody. */
  update(fn: (state: S) => S): void;
  /** Sets `patch`'s fields on the current state (a shallow merge). */
  patch(fields: Partial<S>): void;
  /** Replaces the whole state (a page opened afresh). */
  replace(state: S): void;
}

export interface StateCellOptions<S> {
  /** Runs on every changed state before it is kept (derived fields, invariants). */
  settle?: (before: S, next: S) => S;
  /** While false, updates are dropped (a page that is closed ignores late answers). */
  accepting?: () => boolean;
}

export function createStateCell<S>(initial: S, options: StateCellOptions<S> = {}): StateCell<S> {
  let state = initial;
  const listeners = new Set<() => void>();
  const notify = () => {
    for (const l of [...listeners]) l();
  };
  const cell: StateCell<S> = {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    update(fn) {
      if (options.accepting && !options.accepting()) return;
      const before = state;
      let next = fn(before);
      if (next === before) return;
      if (options.settle) next = options.settle(before, next);
      state = next;
      notify();
    },
    patch(fields) {
      cell.update((s) => {
        for (const key of Object.keys(fields) as Array<keyof S>) {
          if (!Object.is(s[key], fields[key])) return { ...s, ...fields };
        }
        return s;
      });
    },
    replace(next) {
      if (next === state) return;
      state = next;
      notify();
    },
  };
  return cell;
}
