import { useEffect, useState } from 'react';
import { useBackend } from '../backend';
import { useStoreState } from '../store/useStore';
import { createRadioStore, type RadioState, type RadioStore } from './store';

/** A fresh radio store for as long as the panel is shown: opened on mount, closed on unmount. */
export function useRadioStore(): [RadioState, RadioStore] {
  const backend = useBackend();
  const [store] = useState(() => createRadioStore(backend));
  useEffect(() => {
    store.open();
    return () => store.close();
  }, [store]);
  return [useStoreState(store), store];
}
