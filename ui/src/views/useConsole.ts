// React access to the console store: one store per root view, handed down by context.
import { createContext, useContext, useEffect, useState, useSyncExternalStore } from 'react';
import { useBackend } from '../backend';
import type { ConsoleState } from '../console/model';
import { createConsoleStore, type ConsoleStore, type ConsoleStoreOptions } from '../console/store';

export const ConsoleStoreContext = createContext<ConsoleStore | null>(null);

/** The store of the nearest ConsoleStoreContext provider. */
export function useConsoleStore(): ConsoleStore {
  const store = useContext(ConsoleStoreContext);
  if (!store) throw new Error('useConsoleStore needs a ConsoleStoreContext provider');
  return store;
}

/** The given store, else the provided one. */
export function useResolvedStore(store?: ConsoleStore): ConsoleStore {
  const provided = useContext(ConsoleStoreContext);
  const s = store ?? provided;
  if (!s) throw new Error('a console view needs a store or a ConsoleStoreContext provider');
  return s;
}

/** The current console state (of the given store, else the provided one); re-renders on every change. */
export function useConsoleState(store?: ConsoleStore): ConsoleState {
  const s = useResolvedStore(store);
  return useSyncExternalStore(s.subscribe, s.getState, s.getState);
}

/** Creates the console once for the calling component, over the provided back end, and runs its timers while mounted. */
export function useConsoleModel(options?: ConsoleStoreOptions): ConsoleStore {
  const backend = useBackend();
  const [store] = useState(() => createConsoleStore(backend, options));
  useEffect(() => {
    store.start();
    return () => store.dispose();
  }, [store]);
  return store;
}
