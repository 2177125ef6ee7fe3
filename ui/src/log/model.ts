// The Operator's Log page as plain data: its state, the figures and labels it shows,
// and the CSV export of the page on screen. No React and no bridge here.
import type { TelemetryCategory, TelemetryEvent } from '../backend';
import type { PracticeLogEntry } from '../radio/practiceLog';
import { csvField } from '../store/csv';

export { csvField };

export const PAGE_SIZE = 50;

export type LogCategory = 'all' | TelemetryCategory;

export const CATEGORY_BUTTONS: ReadonlyArray<{ value: LogCategory; label: string }> = [
  { value: 'all', label: 'ALL' },
  { value: 'tokens', label: 'TOKENS' },
  { value: 'threats', label: 'THREATS' },
  { value: 'signatures', label: 'SIGS' },
];

export const NO_DESKTOP_NOTICE = 'Telemetry lives on your disk — open the desktop app to read it.';

export interface LogState {
  rows: readonly TelemetryEvent[];
  loading: boolean;
  /** Last failure, shown in place of the rows. */
  error: string | null;
  page: number;
  /** Records that pass the filters. */
  total: number;
  filter: string;
  category: LogCategory;
  /** Id of the row whose delete is under way. */
  deleting: string | null;
  confirming: boolean;
  clearing: boolean;
  practiceLog: readonly PracticeLogEntry[];
  ledgerPath: string | null;
  /** Where the last export went, or why it failed (desktop window only). */
  exportNote: { text: string; failed: boolean } | null;
}

export function createLogState(practiceLog: readonly PracticeLogEntry[] = []): LogState {
  return {
    rows: [],
    loading: true,
    error: null,
    page: 0,
    total: 0,
    filter: '',
    category: 'all',
    deleting: null,
    confirming: false,
    clearing: false,
    practiceLog,
    ledgerPath: null,
    exportNote: null,
  };
}

// ---- figures and labels ---------------------------------------------------------------

export const pageCount = (total: number) => Math.max(1, Math.ceil(total / PAGE_SIZE));

const grouped = new Intl.NumberFormat('en-US');
export const withSeparators = (n: number) => grouped.format(n);

/** "51–51 of 51": the rows of this page among all that pass the filters. */
export function rangeText(page: number, total: number): string {
  const first = page * PAGE_SIZE + 1;
  const last = Math.min((page + 1) * PAGE_SIZE, total);
  return `${first}–${last} of ${total}`;
}

export interface Figure {
  label: string;
  value: string;
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function figures(state: Pick<LogState, 'rows' | 'total' | 'page' | 'category'>): Figure[] {
  const tokens = state.rows.reduce((sum, r) => sum + num(r.tokens_consumed), 0);
  const cost = state.rows.reduce((sum, r) => sum + num(r.cost_usd), 0);
  const fourth: Figure =
    state.category === 'threats'
      ? { label: 'Threats on Page', value: String(state.rows.length) }
      : { label: 'Page', value: `${state.page + 1} / ${pageCount(state.total)}` };
  return [
    { label: 'Total Records', value: withSeparators(state.total) },
    { label: 'Page Tokens', value: withSeparators(tokens) },
    { label: 'Page Cost', value: cost.toFixed(6) },
    fourth,
  ];
}

export const LOG_CHANNEL_LABELS: Readonly<Record<string, string>> = {
  tgwui: 'Text Gen WebUI',
  local2: 'Local 2',
  local3: 'Local 3',
  ollama: 'Ollama',
  lmstudio: 'LM Studio',
  vllm: 'vLLM',
};

export const callsign = (model: string) =>
  Object.hasOwn(LOG_CHANNEL_LABELS, model) ? LOG_CHANNEL_LABELS[model] : model;

/** The last 8 characters of the session id (whole characters, not UTF-16 halves). */
export const sessionTail = (sessionId: string) => Array.from(String(sessionId)).slice(-8).join('');

export const trafficTone = (eventType: string): 'threat' | 'signature' | 'plain' =>
  eventType === 'injection_blocked' || eventType === 'port_blocked'
    ? 'threat'
    : eventType === 'agent_signature'
      ? 'signature'
      : 'plain';

function parts(date: Date, options: Intl.DateTimeFormatOptions): Record<string, string> {
  const out: Record<string, string> = {};
  for (const p of new Intl.DateTimeFormat('en-US', options).formatToParts(date)) out[p.type] = p.value;
  return out;
}

/** "Jan 05 14:07:09" in local time; a time that cannot be read is shown as written. */
export function loggedText(createdAt: string): string {
  const date = new Date(createdAt);
  if (Number.isNaN(date.getTime())) return String(createdAt);
  const p = parts(date, {
    month: 'short',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    hourCycle: 'h23',
  });
  return `${p.month} ${p.day} ${p.hour}:${p.minute}:${p.second}`;
}

export const costText = (cost: number) => `$${num(cost).toFixed(8)}`;

// ---- practice sessions -----------------------------------------------------------------

export const PRACTICE_SHOWN = 20;

const isCount = (v: unknown) => typeof v === 'number' && Number.isFinite(v) && v >= 0;

/** Entries the list can show; anything else in the stored log is passed over. */
export function shownPracticeEntries(log: readonly unknown[]): PracticeLogEntry[] {
  const ok = (v: unknown): v is PracticeLogEntry => {
    if (typeof v !== 'object' || v === null) return false;
    const e = v as Record<string, unknown>;
    return (
      isCount(e.wpm) &&
      isCount(e.attempted) &&
      isCount(e.correct) &&
      typeof e.id === 'string' &&
      typeof e.timestamp === 'string'
    );
  };
  return log.filter(ok).slice(0, PRACTICE_SHOWN);
}

/** "Jan 05, 02:07 PM" in local time. */
export function practiceTime(timestamp: string): string {
  const date = new Date(timestamp);
  if (Number.isNaN(date.getTime())) return String(timestamp);
  return date.toLocaleString('en-US', { month: 'short', day: '2-digit', hour: '2-digit', minute: '2-digit' });
}

/** "9/10 (90%)", and whether every answer was right. */
export function practiceScore(entry: Pick<PracticeLogEntry, 'correct' | 'attempted'>): {
  text: string;
  perfect: boolean;
} {
  const percent = entry.attempted > 0 ? Math.round((entry.correct / entry.attempted) * 100) : 0;
  return { text: `${entry.correct}/${entry.attempted} (${percent}%)`, perfect: entry.correct === entry.attempted };
}

// ---- CSV export ------------------------------------------------------------------------

export const CSV_HEADER = 'Logged,Log Entry,Callsign,Traffic,Tokens,Cost USD,RFT Level';

/** A number field: the number itself, or as text when the record holds something else. */
const csvNumber = (value: unknown, digits?: number) =>
  typeof value === 'number' && Number.isFinite(value)
    ? digits === undefined
      ? String(value)
      : value.toFixed(digits)
    : csvField(String(value ?? ''));

function isoTime(createdAt: string): string {
  const date = new Date(createdAt);
  return Number.isNaN(date.getTime()) ? String(createdAt) : date.toISOString();
}

/** The rows on screen as CSV: a header line, one line per row, no line feed at the end. */
export function csvText(rows: readonly TelemetryEvent[]): string {
  const lines = rows.map((r) =>
    [
      csvField(isoTime(r.created_at)),
      csvField(sessionTail(r.session_id)),
      csvField(callsign(String(r.model))),
      csvField(String(r.event_type)),
      csvNumber(r.tokens_consumed),
      csvNumber(r.cost_usd, 8),
      csvNumber(r.rft_level),
    ].join(','),
  );
  return [CSV_HEADER, ...lines].join('\n');
}

export const csvFileName = (nowMs: number) => `telemetry-${nowMs}.csv`;
