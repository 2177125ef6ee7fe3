// Typed wrappers of the back end's commands, one per command.
import { invoke, listen } from './index';
import type { ArgsOf } from './table';

export const quitApp = () => invoke('quit_app') as Promise<null>;
export const setToolbarExpanded = (expanded: boolean, collapsedHeight?: number) =>
  invoke('set_toolbar_expanded', { expanded, collapsedHeight: collapsedHeight ?? null }) as Promise<null>;
export const startResize = () => invoke('start_resize') as Promise<null>;
export const defaultBlockedPorts = () => invoke('default_blocked_ports') as Promise<number[]>;

// ---- Local runtimes, telemetry, vault ------------------------------------------------

/** One local runtime as discovery sees it. */
export interface ProbeResult {
  id: string;
  label: string;
  port: number;
  online: boolean;
  models: string[];
}

/** The arguments of one dispatch, as the command table gives them. */
export type DispatchRequest = ArgsOf<'dispatch_local_request'>;

/** One reply of a local runtime. */
export interface DispatchResult {
  channel: string;
  model: string;
  promptTokens: number;
  completionTokens: number;
  totalTokens: number;
  text: string;
}

/** One ledger record, keys in the ledger's order. */
export interface TelemetryEvent {
  id: string;
  created_at: string;
  session_id: string;
  model: string;
  event_type: string;
  tokens_consumed: number;
  cost_usd: number;
  rft_level: number;
  wandb_mode: string;
  metadata?: Record<string, unknown> | null;
}

export const scanLocalPorts = () => invoke('scan_local_ports') as Promise<ProbeResult[]>;
export const probeLocalPort = (port: number, id: string) =>
  invoke('probe_local_port', { port, id }) as Promise<ProbeResult>;
/** Optional knobs are sent only when given (an absent key leaves the server's default). */
export const dispatchLocalRequest = (request: DispatchRequest) =>
  invoke('dispatch_local_request', { ...request }) as Promise<DispatchResult>;

/** The arguments of one streamed dispatch: those of a dispatch plus the page's id for the stream. */
export type StreamRequest = ArgsOf<'dispatch_local_stream'>;

/** The final record of a streamed reply. */
export interface StreamResult extends DispatchResult {
  /** Ended by `dispatch_stop`; the text is what had arrived. */
  stopped: boolean;
  /** The counts were estimated from the deltas because the server gave none. */
  estimated: boolean;
  doneReason: string;
  /** Milliseconds from the command's start to the first text, as the back end saw it. */
  ttftMs: number | null;
  /** The server's own figure when it reports one, else measured by the back end. */
  tokensPerSecond: number | null;
}

/** Text that arrived for one stream since its previous delta, and the token count so far. */
export interface DispatchDelta {
  requestId: string;
  text: string;
  completionTokens: number;
}

/** Answers when the stream has ended; its text arrives before that as `dispatch-delta` events. */
export const dispatchLocalStream = (request: StreamRequest) =>
  invoke('dispatch_local_stream', { ...request }) as Promise<StreamResult>;
/** True when a stream with that id was running and is now closed. */
export const dispatchStop = (requestId: string) => invoke('dispatch_stop', { requestId }) as Promise<boolean>;
export const onDispatchDelta = (callback: (delta: DispatchDelta) => void) =>
  listen<DispatchDelta>('dispatch-delta', callback);
export const unloadLocalModel = (channel: string, port: number, model: string) =>
  invoke('unload_local_model', { channel, port, model }) as Promise<boolean>;
export const appendTelemetry = (events: TelemetryEvent[]) => invoke('append_telemetry', { events }) as Promise<null>;
export const postSiemEvent = (url: string, event: TelemetryEvent) =>
  invoke('post_siem_event', { url, event }) as Promise<null>;
export const vaultKeyHint = (provider: string) => invoke('vault_key_hint', { provider }) as Promise<string | null>;

// ---- Ledger, vault values, hashing -----------------------------------------------------

/** One page of the ledger and the number of records that pass the filters. */
export interface TelemetryPage {
  rows: TelemetryEvent[];
  total: number;
}

export type TelemetryCategory = 'tokens' | 'threats' | 'signatures';

export interface TelemetryQuery {
  offset: number;
  limit: number;
  /** Left out of the call when absent or empty. */
  modelFilter?: string;
  /** Left out of the call when absent. */
  category?: TelemetryCategory;
}

export function readTelemetry({ offset, limit, modelFilter, category }: TelemetryQuery) {
  const args: ArgsOf<'read_telemetry'> = { offset, limit };
  if (modelFilter) args.modelFilter = modelFilter;
  if (category) args.category = category;
  return invoke('read_telemetry', args) as Promise<TelemetryPage>;
}
export const deleteTelemetryEvent = (id: string) => invoke('delete_telemetry_event', { id }) as Promise<null>;
export const clearTelemetry = () => invoke('clear_telemetry') as Promise<null>;
export const telemetryFilePath = () => invoke('telemetry_file_path') as Promise<string>;
export const vaultStoreKey = (provider: string, key: string) =>
  invoke('vault_store_key', { provider, key }) as Promise<null>;
export const vaultDeleteKey = (provider: string) => invoke('vault_delete_key', { provider }) as Promise<null>;
/** SHA-256 of the file, 64 lower-case hex characters. */
export const hashFile = (path: string) => invoke('hash_file', { path }) as Promise<string>;

// ---- Events of the desktop shell --------------------------------------------------------

/** Where a download offered by the page was saved, or why it was not. */
export type DownloadOutcome = { path: string } | { error: string };

/** The shell saves the page's downloads itself and reports each one here. */
export const onDownloadSaved = (callback: (outcome: DownloadOutcome) => void) =>
  listen<DownloadOutcome>('download-saved', callback);
