// The page's one way to the desktop. The root (main.tsx, App) injects a Backend, and
// every store gets it from there: the stores are built with it, the views find it in
// BackendContext. Nothing but this file imports the bridge, so every call to the
// desktop goes through a store's named operation.
import { createContext, useContext } from 'react';
import * as bridge from './bridge';

export type {
  CwEvent,
  DesktopBackend,
  DispatchDelta,
  DispatchRequest,
  DispatchResult,
  DownloadOutcome,
  ProbeResult,
  StreamRequest,
  StreamResult,
  TelemetryCategory,
  TelemetryEvent,
  TelemetryPage,
} from './bridge';
export { assetUrl, errorKind, kindedError, NO_BACKEND, type ErrorKind } from './bridge';

/** The desktop's commands and events as the stores call them. */
export type Backend = Omit<typeof bridge, 'invoke' | 'listen'>;

/** The back end of the desktop window (and, in a plain browser, its absence). */
export const desktopBackend: Backend = bridge;

/** The back end the views below the root use; the desktop's unless the root gives another. */
export const BackendContext = createContext<Backend>(desktopBackend);

export const useBackend = (): Backend => useContext(BackendContext);
