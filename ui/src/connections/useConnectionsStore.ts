import { useEffect, useState, useSyncExternalStore } from 'react';
import type { DetectionMap } from '../console/model';
import { createConnectionsStore, type ConnectionsApi, type ConnectionsStore } from './store';
import type { ConnectionsState } from './model';

/** A fresh store for as long as the page is shown. */
export function useConnectionsStore(
  applyLocalDetection: (found: DetectionMap) => void,
  api?: ConnectionsApi,
): [ConnectionsState, ConnectionsStore] {
  const [store] = useState(() => createConnectionsStore(applyLocalDetection, api));
  useEffect(() => {
    store.open();
    return () => store.close();
  }, [store]);
  const state = useSyncExternalStore(store.subscribe, store.getState);
  return [state, store];
}
