// React's view of a store: the current state, re-rendering on every change.
import { useSyncExternalStore } from 'react';
import type { Store } from './createStore';

export function useStoreState<S>(store: Store<S>): S {
  return useSyncExternalStore(store.subscribe, store.getState, store.getState);
}
