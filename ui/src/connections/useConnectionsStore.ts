import { useEffect, useState } from 'react';
import { useBackend } from '../backend';
import type { DetectionMap } from '../console/model';
import { useStoreState } from '../store/useStore';
import { connectionsApi, createConnectionsStore, type ConnectionsApi, type ConnectionsStore } from './store';
import type { ConnectionsState } from './model';

/** A fresh store for as long as the page is shown, over the provided back end unless `api` is given. */
export function useConnectionsStore(
  applyLocalDetection: (found: DetectionMap) => void,
  api?: ConnectionsApi,
): [ConnectionsState, ConnectionsStore] {
  const backend = useBackend();
  const [store] = useState(() => createConnectionsStore(applyLocalDetection, api ?? connectionsApi(backend)));
  useEffect(() => {
    store.open();
    return () => store.close();
  }, [store]);
  return [useStoreState(store), store];
}
