// Typed wrappers of the back end's commands, one per command.
import { invoke, listen } from './index';

export const quitApp = () => invoke<null>('quit_app');
export const setToolbarExpanded = (expanded: boolean, collapsedHeight?: number) =>
  invoke<null>('set_toolbar_expanded', { expanded, collapsedHeight: collapsedHeight ?? null });
export const startResize = () => invoke<null>('start_resize');
export const defaultBlockedPorts = () => invoke<number[]>('default_blocked_ports');

// ---- Local runtimes, telemetry, vault ------------------------------------------------

/** One local runtime as discovery sees it. */
export interface ProbeResult {
  id: string;
  label: string;
  port: number;
  online: boolean;
  models: string[];
}

export interface DispatchRequest {
  channel: string;
  port: number;
  model: string;
  prompt: string;
  maxTokens?: number;
  customBlocklist?: number[];
  temperature?: number;
  topP?: number;
}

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

export const scanLocalPorts = () => invoke<ProbeResult[]>('scan_local_ports');
export const probeLocalPort = (port: number, id: string) => invoke<ProbeResult>('probe_local_port', { port, id });
/** Optional knobs are sent only when given (an absent key leaves the server's default). */
export const dispatchLocalRequest = (request: DispatchRequest) =>
  invoke<DispatchResult>('dispatch_local_request', { ...request });
export const unloadLocalModel = (channel: string, port: number, model: string) =>
  invoke<boolean>('unload_local_model', { channel, port, model });
export const appendTelemetry = (events: TelemetryEvent[]) => invoke<null>('append_telemetry', { events });
export const postSiemEvent = (url: string, event: TelemetryEvent) => invoke<null>('post_siem_event', { url, event });
export const vaultKeyHint = (provider: string) => invoke<string | null>('vault_key_hint', { provider });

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
  const args: Record<string, unknown> = { offset, limit };
  if (modelFilter) args.modelFilter = modelFilter;
  if (category) args.category = category;
  return invoke<TelemetryPage>('read_telemetry', args);
}
export const deleteTelemetryEvent = (id: string) => invoke<null>('delete_telemetry_event', { id });
export const clearTelemetry = () => invoke<null>('clear_telemetry');
export const telemetryFilePath = () => invoke<string>('telemetry_file_path');
export const vaultStoreKey = (provider: string, key: string) => invoke<null>('vault_store_key', { provider, key });
export const vaultDeleteKey = (provider: string) => invoke<null>('vault_delete_key', { provider });
/** SHA-256 of the file, 64 lower-case hex characters. */
export const hashFile = (path: string) => invoke<string>('hash_file', { path });

// ---- Events of the desktop shell --------------------------------------------------------

/** Where a download offered by the page was saved, or why it was not. */
export type DownloadOutcome = { path: string } | { error: string };

/** The shell saves the page's downloads itself and reports each one here. */
export const onDownloadSaved = (callback: (outcome: DownloadOutcome) => void) =>
  listen<DownloadOutcome>('download-saved', callback);
