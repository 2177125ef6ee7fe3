import { useEffect, useState, useSyncExternalStore } from 'react';
import { createLogStore, type LogApi, type LogStore } from './store';
import type { LogState } from './model';

/** A fresh log store for as long as the page is shown: opened on mount, closed on unmount. */
export function useLogStore(api?: LogApi): [LogState, LogStore] {
  const [store] = useState(() => createLogStore(api));
  useEffect(() => {
    store.open();
    return () => store.close();
  }, [store]);
  const state = useSyncExternalStore(store.subscribe, store.getState);
  return [state, store];
}
