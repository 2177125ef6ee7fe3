// The Connections page as plain data: its state, the scan log's lines, the squelch
// reading, the key rows, the webhook's test event, the custom port rules and the
// model-file hash verdict. No React and no bridge here.
import type { Backend, ProbeResult, TelemetryEvent } from '../backend';
import type { DetectionMap } from '../console/model';

/** How the back end's forwarding of blocked threats went. */
export type SiemForwardStatus = Awaited<ReturnType<Backend['siemForwardStatus']>>;

interface WellKnownServer {
  id: string;
  label: string;
  probe: string;
  port: number;
  /** Asked when the first address gives no answer. */
  fallback?: { probe: string; port: number };
}

/** The four servers the scan looks for, in scan order. A stock Text Gen WebUI serves its API on 5000. */
export const WELL_KNOWN_SERVERS: readonly WellKnownServer[] = [
  { id: 'ollama', label: 'Ollama', probe: 'http://localhost:11434/api/tags', port: 11434 },
  { id: 'lmstudio', label: 'LM Studio', probe: 'http://localhost:1234/v1/models', port: 1234 },
  { id: 'vllm', label: 'vLLM', probe: 'http://localhost:8000/v1/models', port: 8000 },
  {
    id: 'tgwui',
    label: 'Text Gen WebUI',
    probe: 'http://localhost:7860/v1/models',
    port: 7860,
    fallback: { probe: 'http://localhost:5000/v1/models', port: 5000 },
  },
];

export interface KeyRowEntry {
  provider: 'ollama' | 'lmstudio';
  label: string;
  placeholder: string;
  accent: string;
}

/** Vault providers with a row of their own; their values are endpoint addresses. */
export const KEY_ROWS: readonly KeyRowEntry[] = [
  { provider: 'ollama', label: 'Ollama (Local)', placeholder: 'http://localhost:11434', accent: '#8b5cf6' },
  { provider: 'lmstudio', label: 'LM Studio (Local)', placeholder: 'http://localhost:1234', accent: '#84cc16' },
];

export const WEBHOOK_PROVIDER = 'siem_webhook';
/** The savedFlash key of the webhook address (not a vault provider). */
export const WEBHOOK_URL_FLASH = 'siem_webhook_url';
/** How often an open page asks how the forwarding went. */
export const DELIVERY_POLL_MS = 3000;
export const HINT_PROVIDERS = ['ollama', 'lmstudio', WEBHOOK_PROVIDER] as const;
export const SAVED_FLASH_MS = 2000;
export const BROWSER_PROBE_TIMEOUT_MS = 3000;

export type TestState = 'idle' | 'sending' | 'ok' | 'error';

export interface ConnectionsState {
  hints: Readonly<Record<string, string>>;
  drafts: Readonly<Record<string, string>>;
  savedFlash: Readonly<Record<string, boolean>>;
  loading: boolean;
  keyError: string | null;
  scanning: boolean;
  /** A scan has been started since the page opened. */
  scanned: boolean;
  found: DetectionMap;
  scanLog: readonly string[];
  keysOpen: boolean;
  webhookUrl: string;
  /** Why the address or the port list could not be stored. */
  settingsError: string | null;
  testState: TestState;
  testError: string | null;
  customPorts: readonly number[];
  portDraft: string;
  hash: HashBoxState;
  /** What came of giving a channel the port of an endpoint row's saved address, by provider. */
  endpointNotes: Readonly<Record<string, { ok: boolean; message: string }>>;
  /** The back end's forwarding of blocked threats to the webhook; null until asked or without it. */
  delivery: SiemForwardStatus | null;
}

export interface HashBoxState {
  path: string;
  expected: string;
  digest: string | null;
  hashing: boolean;
  error: string | null;
}

export function createConnectionsState(webhookUrl = '', customPorts: readonly number[] = []): ConnectionsState {
  return {
    hints: {},
    drafts: {},
    savedFlash: {},
    loading: true,
    keyError: null,
    scanning: false,
    scanned: false,
    found: {},
    scanLog: [],
    keysOpen: false,
    webhookUrl,
    settingsError: null,
    testState: 'idle',
    testError: null,
    customPorts,
    portDraft: '',
    hash: { path: '', expected: '', digest: null, hashing: false, error: null },
    endpointNotes: {},
    delivery: null,
  };
}

// ---- scan log ---------------------------------------------------------------------------

export const SCAN_INIT = '[INIT] Scanning for local model servers…';
export const SCAN_MODE_NATIVE = "[MODE] Native — the back end's port scanner checks the four well-known servers";
export const SCAN_MODE_BROWSER = '[MODE] Browser — using fetch-based localhost probing';

function modelsPart(models: readonly string[]): string {
  if (models.length === 0) return '';
  const first = models.slice(0, 3).join(', ');
  return ` — ${models.length} model(s): ${first}${models.length > 3 ? '…' : ''}`;
}

export const okLine = (label: string, port: number, models: readonly string[]) =>
  `[OK] ${label} detected on :${port}${modelsPart(models)}`;
export const missLine = (label: string, port: number) => `[MISS] No response from :${port} (${label})`;
/** The browser rejects a request it may not make without saying why: nothing listens there, or the server does not allow this page. */
export const refusedLine = (label: string, port: number) =>
  `[MISS] The browser refused the request to :${port} (${label}) — nothing is there, or the server does not allow this page`;
export const skipLine = (label: string, port: number, status: number) =>
  `[SKIP] ${label} responded ${status} on :${port}`;
export const probeLine = (label: string, port: number) => `[PROBE] Pinging :${port} (${label})…`;
export const nativeFailedLine = (error: string) => `[ERROR] Native scan failed: ${error}`;

/** The log lines and the found servers of the back end's scan answer. */
export function readNativeScan(entries: readonly ProbeResult[]): { lines: string[]; found: DetectionMap } {
  const lines: string[] = [];
  const found: DetectionMap = {};
  for (const e of entries) {
    const models = Array.isArray(e.models) ? e.models.filter((m) => typeof m === 'string') : [];
    if (e.online) {
      found[e.id] = { port: e.port, models };
      lines.push(okLine(e.label, e.port, models));
    } else {
      lines.push(missLine(e.label, e.port));
    }
  }
  return { lines, found };
}

/** Model names in a probe answer: `models[].name` for Ollama, `data[].id` for the others. */
export function probeModels(id: string, body: unknown): string[] {
  const list = (v: unknown, key: string) =>
    Array.isArray(v)
      ? v
          .map((m) => (typeof m === 'object' && m !== null ? (m as Record<string, unknown>)[key] : undefined))
          .filter((n): n is string => typeof n === 'string')
      : [];
  if (typeof body !== 'object' || body === null) return [];
  const b = body as Record<string, unknown>;
  return id === 'ollama' ? list(b.models, 'name') : list(b.data, 'id');
}

/** The closing lines of a scan and the endpoint drafts it fills in. */
export function scanSummary(found: DetectionMap): { lines: string[]; drafts: Record<string, string> } {
  const ids = Object.keys(found);
  if (ids.length === 0) {
    return {
      lines: ['[DONE] No local model servers found. Start one on this machine and scan again.'],
      drafts: {},
    };
  }
  const lines = [`[DONE] ${ids.length} local server(s) detected. Endpoints auto-populated.`];
  const drafts: Record<string, string> = {};
  for (const row of KEY_ROWS) {
    const f = found[row.provider];
    if (f) drafts[row.provider] = `http://localhost:${f.port}`;
  }
  const armed = ids.filter((id) => (found[id].models ?? []).length > 0);
  if (armed.length > 0)
    lines.push(`[BUS] ${armed.map((id) => `${id} → ${found[id].models![0]}`).join(', ')} — channel(s) armed`);
  return { lines, drafts };
}

export type LogTone = 'ok' | 'miss' | 'skip' | 'done' | 'init' | 'other';

export function logTone(line: string): LogTone {
  if (line.startsWith('[OK]')) return 'ok';
  if (line.startsWith('[MISS]')) return 'miss';
  if (line.startsWith('[SKIP]')) return 'skip';
  if (line.startsWith('[DONE]')) return 'done';
  if (line.startsWith('[INIT]')) return 'init';
  return 'other';
}

// ---- squelch ---------------------------------------------------------------------------------

export interface SquelchReading {
  /** Found well-known servers out of four. */
  fraction: number;
  words: string;
}

export function squelch(found: DetectionMap, scanning: boolean): SquelchReading {
  const count = WELL_KNOWN_SERVERS.filter((s) => Object.hasOwn(found, s.id)).length;
  const words = scanning ? 'SEARCHING…' : count > 0 ? `LOCKED — ${count}/4` : 'NO SIGNAL';
  return { fraction: count / 4, words };
}

/** "Ollama (Local):11434 (2 models)": a found server's chip. */
export function foundChip(id: string, entry: { port: number; models?: string[] }): string {
  const label = KEY_ROWS.find((r) => r.provider === id)?.label ?? id;
  const n = entry.models?.length ?? 0;
  return `${label}:${entry.port}${n > 0 ? ` (${n} models)` : ''}`;
}

// ---- key rows ------------------------------------------------------------------------------

export interface KeyRowView {
  stored: boolean;
  detected: boolean;
  hint: string | null;
  placeholder: string;
  button: 'SAVED!' | 'UPDATE' | 'SAVE';
  canSave: boolean;
}

export function keyRow(
  state: Pick<ConnectionsState, 'hints' | 'drafts' | 'savedFlash' | 'found'>,
  entry: KeyRowEntry,
): KeyRowView {
  const hint = state.hints[entry.provider] ?? null;
  const draft = state.drafts[entry.provider] ?? '';
  return {
    stored: hint !== null,
    detected: Object.hasOwn(state.found, entry.provider),
    hint,
    placeholder: hint !== null ? 'Paste new endpoint to replace…' : entry.placeholder,
    button: state.savedFlash[entry.provider] && hint === null ? 'SAVED!' : hint !== null ? 'UPDATE' : 'SAVE',
    canSave: draft.trim() !== '',
  };
}

// ---- webhook ---------------------------------------------------------------------------------

export const TEST_EVENT_NOTE = 'This is a test event from Bastion Anvil — Send Test Event button.';

export function testEvent(nowMs: number): TelemetryEvent {
  return {
    id: `evt_test_${nowMs}`,
    created_at: new Date(nowMs).toISOString(),
    session_id: 'siem-test',
    model: 'test',
    event_type: 'injection_blocked',
    tokens_consumed: 0,
    cost_usd: 0,
    rft_level: 1,
    wandb_mode: 'LOCAL',
    metadata: { note: TEST_EVENT_NOTE },
  };
}

export const canSendTest = (s: Pick<ConnectionsState, 'webhookUrl' | 'testState'>) =>
  s.webhookUrl.trim() !== '' && s.testState !== 'sending';

// ---- custom ports ------------------------------------------------------------------------------

/** The port typed (its leading digits), or null when it cannot be added to the list. */
export function portToAdd(draft: string, listed: readonly number[]): number | null {
  const digits = /^\s*(\d+)/.exec(draft)?.[1];
  if (digits === undefined) return null;
  const port = Number.parseInt(digits, 10);
  if (port < 1 || port > 65535 || listed.includes(port)) return null;
  return port;
}

/** Why the typed port cannot be added; only asked once `portToAdd` refused it. */
export function portRefusal(draft: string, listed: readonly number[]): string {
  const digits = /^\s*(\d+)/.exec(draft)?.[1];
  if (digits === undefined) return 'Type a port number from 1 to 65535.';
  const port = Number.parseInt(digits, 10);
  if (listed.includes(port)) return `Port ${port} is already blocked.`;
  return `Port ${digits} is out of range: ports run from 1 to 65535.`;
}

export const withPort = (listed: readonly number[], port: number) => [...listed, port].sort((a, b) => a - b);

// ---- model-file hash ---------------------------------------------------------------------------

export const HASH_NEEDS_DESKTOP = 'File hashing needs the desktop app — reads the file straight off disk.';

export type Verdict = 'match' | 'mismatch' | null;

/** A pasted digest as compared: trimmed, lower case, without the `sha256:` prefix that hubs and manifests print. */
export function normalizeDigest(text: string): string {
  return text
    .trim()
    .toLowerCase()
    .replace(/^sha256:\s*/, '');
}

export function verdict(digest: string | null, expected: string): Verdict {
  const wanted = normalizeDigest(expected);
  if (digest === null || wanted === '') return null;
  return digest.toLowerCase() === wanted ? 'match' : 'mismatch';
}

/** "12 s" of a running computation, shown beside the spinner once it takes a while. */
export function elapsedText(startedAt: number | null, now: number): string {
  if (startedAt === null) return '';
  const s = Math.floor((now - startedAt) / 1000);
  return s >= 1 ? `${s} s` : '';
}

/** A copy without the given key. */
export function without<V>(record: Readonly<Record<string, V>>, key: string): Record<string, V> {
  const copy = { ...record };
  delete copy[key];
  return copy;
}

/** "HH:MM:SS" of a delivery in local time. */
const clockTime = (ms: number) => new Date(ms).toLocaleTimeString([], { hour12: false });

/** The line under the webhook: how the last forwarded record fared, and the counts. */
export function deliveryLine(status: SiemForwardStatus | null, webhookUrl: string): string | null {
  if (status === null) return null;
  const counts = `${status.delivered} delivered · ${status.failed} failed · ${status.dropped} dropped (queue full)`;
  if (status.last === null) {
    if (status.queued > 0) return `Forwarding ${status.queued} record(s)… · ${counts}`;
    return webhookUrl.trim() === '' ? null : 'No blocked threat forwarded yet.';
  }
  const result = status.last.ok ? 'delivered' : `failed: ${status.last.error}`;
  return `Last forwarded ${clockTime(status.last.atMs)} — ${result} · ${counts}`;
}
