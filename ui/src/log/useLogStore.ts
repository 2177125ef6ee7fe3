import { useEffect, useState } from 'react';
import { useBackend } from '../backend';
import { useStoreState } from '../store/useStore';
import { createLogStore, logApi, type LogApi, type LogStore } from './store';
import type { LogState } from './model';

/** A fresh log store for as long as the page is shown: opened on mount, closed on unmount. */
export function useLogStore(api?: LogApi): [LogState, LogStore] {
  const backend = useBackend();
  const [store] = useState(() => createLogStore(api ?? logApi(backend)));
  useEffect(() => {
    store.open();
    return () => store.close();
  }, [store]);
  return [useStoreState(store), store];
}
