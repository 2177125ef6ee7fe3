// React access to the comparison's store: one per root view, handed to its views.
import { useState } from 'react';
import { useBackend } from '../backend';
import { useStoreState } from '../store/useStore';
import { compareApi, createCompareStore, type CompareApi, type CompareState, type CompareStore } from './store';

/** Creates the comparison's store once for the calling component, over the provided back end. */
export function useCompareModel(api?: CompareApi): CompareStore {
  const backend = useBackend();
  const [store] = useState(() => createCompareStore(api ?? compareApi(backend)));
  return store;
}

/** The comparison's current state; re-renders on every change. */
export const useCompareState = (store: CompareStore): CompareState => useStoreState(store);
