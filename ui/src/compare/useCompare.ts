// React access to the comparison's store: one per root view, handed down by context.
import { createContext, useContext, useState } from 'react';
import { useBackend } from '../backend';
import { useStoreState } from '../store/useStore';
import { compareApi, createCompareStore, type CompareApi, type CompareState, type CompareStore } from './store';

export const CompareStoreContext = createContext<CompareStore | null>(null);

/** Creates the comparison's store once for the calling component, over the provided back end. */
export function useCompareModel(api?: CompareApi): CompareStore {
  const backend = useBackend();
  const [store] = useState(() => createCompareStore(api ?? compareApi(backend)));
  return store;
}

/** The given store, else the provided one. */
export function useCompareStore(store?: CompareStore): CompareStore {
  const provided = useContext(CompareStoreContext);
  const s = store ?? provided;
  if (!s) throw new Error('a comparison view needs a store or a CompareStoreContext provider');
  return s;
}

/** The comparison's current state; re-renders on every change. */
export const useCompareState = (store: CompareStore): CompareState => useStoreState(store);
