// The console's channels and the state the user interface keeps for them. Everything
// here is plain data and pure functions; the store (store.ts) owns the live copy.
import type { CwMode } from '../radio/practiceLog';

export const CHANNEL_IDS = ['tgwui', 'local2', 'local3', 'ollama', 'lmstudio', 'vllm'] as const;
export type ChannelId = (typeof CHANNEL_IDS)[number];

export interface ChannelDescriptor {
  id: ChannelId;
  /** Channel number used by channel commands, 1 to 6. */
  number: number;
  label: string;
  short: string;
  busLabel: string;
  /** Base colour of the channel's hue. */
  hue: string;
  /** Default port of the channel's model server; absent for the generic endpoints. */
  defaultPort?: number;
  /** The name the telemetry viewer shows. */
  longName: string;
}

export const CHANNELS: readonly ChannelDescriptor[] = [
  {
    id: 'tgwui',
    number: 1,
    label: 'TGWUI',
    short: 'CH_01 // TGWUI',
    busLabel: 'TGWUI BUS',
    hue: '#10b981',
    defaultPort: 7860,
    longName: 'Text Gen WebUI',
  },
  {
    id: 'local2',
    number: 2,
    label: 'LOCAL_2',
    short: 'CH_02 // LOCAL_2',
    busLabel: 'LOCAL_2 BUS',
    hue: '#06b6d4',
    longName: 'Local 2',
  },
  {
    id: 'local3',
    number: 3,
    label: 'LOCAL_3',
    short: 'CH_03 // LOCAL_3',
    busLabel: 'LOCAL_3 BUS',
    hue: '#f59e0b',
    longName: 'Local 3',
  },
  {
    id: 'ollama',
    number: 4,
    label: 'OLLAMA',
    short: 'CH_04 // OLLAMA',
    busLabel: 'OLLAMA BUS',
    hue: '#8b5cf6',
    defaultPort: 11434,
    longName: 'Ollama',
  },
  {
    id: 'lmstudio',
    number: 5,
    label: 'LM STUDIO',
    short: 'CH_05 // LMSTUDIO',
    busLabel: 'LMSTUDIO BUS',
    hue: '#84cc16',
    defaultPort: 1234,
    longName: 'LM Studio',
  },
  {
    id: 'vllm',
    number: 6,
    label: 'VLLM',
    short: 'CH_06 // VLLM',
    busLabel: 'VLLM BUS',
    hue: '#0ea5e9',
    defaultPort: 8000,
    longName: 'vLLM',
  },
];

export const CHANNEL_BY_ID: Readonly<Record<ChannelId, ChannelDescriptor>> = Object.fromEntries(
  CHANNELS.map((c) => [c.id, c]),
) as Record<ChannelId, ChannelDescriptor>;

export function isChannelId(value: unknown): value is ChannelId {
  return typeof value === 'string' && (CHANNEL_IDS as readonly string[]).includes(value);
}

export interface HistoryEntry {
  prompt: string;
  response: string;
  /** The figures of a streamed reply, kept with it. */
  measures?: ReplyMeasures;
}

/** Why a streamed reply ended before the server finished it. */
export type StopCause = 'operator' | 'fuse';

/** The figures of one reply, shown on its strip. */
export interface ReplyMeasures {
  /** Milliseconds from the send to the first text (streamed replies only). */
  ttftMs?: number;
  /** Tokens per second: the server's own figure when it gave one, else measured here. */
  tps?: number;
  /** Milliseconds from the send to the answer. */
  totalMs: number;
  completionTokens: number;
  totalTokens: number;
  stopped?: StopCause;
  /** The counts were estimated from the text because the server gave none. */
  estimated?: boolean;
}

/** A streamed reply from its send until it is shown (its review included). */
export interface LiveStream {
  requestId: string;
  /** The text so far; not shown while `hidden`. */
  text: string;
  completionTokens: number;
  /** This stream's tokens already added to the channel's count. */
  counted: number;
  /** Monotonic milliseconds of the send. */
  startMs: number;
  /** Monotonic milliseconds when the first text arrived, and the count it brought. */
  firstTextMs?: number;
  firstTokens?: number;
  /** Tokens per second measured from the deltas so far. */
  tps?: number;
  /** Cross-checking is on: only the count is shown until the review passes. */
  hidden: boolean;
  /** 'streaming' while text arrives, 'review' while the auditors read the finished reply. */
  phase: 'streaming' | 'review';
  /** Asked to stop, and by whom. */
  stopping?: StopCause;
  /** Tripped when the stream began: a fuse trips once per budget window, so it will not stop this one. */
  trippedAtStart: boolean;
}

/** Optional fields are absent (not undefined-valued) when unset. */
export interface ChannelState {
  active: boolean;
  paused: boolean;
  muted: boolean;
  soloed: boolean;
  /** Per-channel fuse in thousands of tokens, 0 to 500; 0 means no fuse. */
  agentCap: number;
  tokens: number;
  localPort?: number;
  localModels?: string[];
  injectionsBlocked: number;
  portsBlocked: number;
  stopLossBlown?: boolean;
  globalBlown?: boolean;
  budgetOffset?: number;
  contextWindowSize?: number;
  temperature?: number;
  topP?: number;
  lastResponse?: string;
  awaiting: boolean;
  history?: HistoryEntry[];
  lastTps?: number;
  lastPromptTokens?: number;
  /** Halted by the operator (HALT, HALT ALL, "halt"): the periodic detection pass leaves it halted until revived. */
  operatorHalted?: boolean;
  /** The model the operator picked for this channel and port; used while the server still lists it. */
  chosenModel?: string;
  /** The streamed reply in flight or under review. */
  stream?: LiveStream;
  /** The figures of the reply on the strip. */
  lastMeasures?: ReplyMeasures;
}

export type ChannelMap = Readonly<Record<ChannelId, ChannelState>>;

export interface ConsoleState {
  channels: ChannelMap;
  rftLevel: number;
  /** Master bus cap in US dollars. */
  stopLossCap: number;
  anyBlown: boolean;
  validatingChannels: ReadonlySet<ChannelId>;
  demoRunning: boolean;
  tokenPriceRates: Readonly<Record<ChannelId, number>>;
  consoleSessionId: string;
  tickedTokens: Readonly<Partial<Record<ChannelId, number>>>;
  chrome: WindowChrome;
  settings: ConsoleSettings;
  draft: ComposerDraft;
}

/** The pages the header switches between. */
export type PageView = 'dashboard' | 'profile' | 'telemetry' | 'leaderboard' | 'protections';

/** What the window frame shows around the pages. */
export interface WindowChrome {
  /** Folded to the top bar. */
  folded: boolean;
  view: PageView;
  referenceOpen: boolean;
  /** The vault's masked key hints by provider, asked once when the window opens. */
  vaultHints: Readonly<Record<string, string>>;
}

/** The composer's unsent task, kept for the session so it survives a page switch. */
export interface ComposerDraft {
  text: string;
  targets: ReadonlySet<ChannelId>;
}

/** The settings kept in this machine's local storage that the page shows. */
export interface ConsoleSettings {
  ambientStatic: boolean;
  operatorName: string;
  cwMode: CwMode;
  /** Replies stream in as they are made (the LIVE switch beside SEND). */
  live: boolean;
  /** The operator's model per channel and port, keyed by `modelChoiceKey`. */
  modelChoices: Readonly<Record<string, string>>;
}

export const DEFAULT_CHROME: WindowChrome = { folded: false, view: 'dashboard', referenceOpen: false, vaultHints: {} };
export const createDefaultDraft = (): ComposerDraft => ({ text: '', targets: new Set(['local2']) });
export const DEFAULT_SETTINGS: ConsoleSettings = {
  ambientStatic: false,
  operatorName: '',
  cwMode: 'off',
  live: false,
  modelChoices: {},
};

/** Where a model choice is remembered: the same channel on another port may be another server. */
export const modelChoiceKey = (id: ChannelId, port: number) => `${id}@${port}`;

/** Servers found by a detection pass or a scan, keyed by channel id. */
export type DetectionMap = Record<string, { port: number; models?: string[] }>;

/**
 * Who found the servers: the periodic pass never wakes a channel the operator halted;
 * the operator's own scan arms whatever answers with models.
 */
export type DetectionSource = 'periodic-pass' | 'scan';

export function createDefaultChannelState(id: ChannelId): ChannelState {
  const port = CHANNEL_BY_ID[id].defaultPort;
  return {
    active: false,
    paused: false,
    muted: false,
    soloed: false,
    agentCap: 0,
    tokens: 0,
    ...(port === undefined ? {} : { localPort: port }),
    injectionsBlocked: 0,
    portsBlocked: 0,
    awaiting: false,
  };
}

export function createDefaultConsoleState(sessionId: string = randomUuid()): ConsoleState {
  return {
    channels: Object.fromEntries(CHANNEL_IDS.map((id) => [id, createDefaultChannelState(id)])) as Record<
      ChannelId,
      ChannelState
    >,
    rftLevel: 3,
    stopLossCap: 50,
    anyBlown: false,
    validatingChannels: new Set(),
    demoRunning: false,
    tokenPriceRates: Object.fromEntries(CHANNEL_IDS.map((id) => [id, 0])) as Record<ChannelId, number>,
    consoleSessionId: sessionId,
    tickedTokens: {},
    chrome: DEFAULT_CHROME,
    settings: DEFAULT_SETTINGS,
    draft: createDefaultDraft(),
  };
}

/** A random version-4 UUID; works outside secure contexts too. */
export function randomUuid(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// ---- Derived predicates -------------------------------------------------------------

export const isArmed = (c: ChannelState) => (c.localModels?.length ?? 0) > 0;
export const isLive = (c: ChannelState) => c.active && !c.paused;
export const isTripped = (c: ChannelState) => Boolean(c.stopLossBlown || c.globalBlown);

export function isSoloSuspended(channels: ChannelMap, id: ChannelId): boolean {
  const c = channels[id];
  if (!c.active || c.soloed) return false;
  return CHANNEL_IDS.some((other) => other !== id && channels[other].soloed && channels[other].active);
}

export function isRunning(channels: ChannelMap, id: ChannelId): boolean {
  const c = channels[id];
  return c.active && isArmed(c) && !c.paused && !isSoloSuspended(channels, id) && !isTripped(c);
}

export type StatusWord =
  'HALTED' | 'FUSE TRIPPED' | 'MUTED · LIVE' | 'SOLO-SUSP' | 'PAUSED' | 'VALIDATING' | 'LIVE' | 'NO MODEL';

/** The strip's status word: the first condition that holds. */
export function statusWord(state: Pick<ConsoleState, 'channels' | 'validatingChannels'>, id: ChannelId): StatusWord {
  const c = state.channels[id];
  if (!c.active) return 'HALTED';
  if (isTripped(c)) return 'FUSE TRIPPED';
  if (c.muted) return 'MUTED · LIVE';
  if (isSoloSuspended(state.channels, id)) return 'SOLO-SUSP';
  if (c.paused) return 'PAUSED';
  if (isArmed(c) && state.validatingChannels.has(id)) return 'VALIDATING';
  if (isArmed(c)) return 'LIVE';
  return 'NO MODEL';
}

/** The first model the channel's server lists. */
export const firstModel = (c: ChannelState): string | undefined => c.localModels?.[0];

/** The model requests, reviews and unloading use: the operator's choice while listed, else the first. */
export function channelModel(c: ChannelState): string | undefined {
  if (c.chosenModel !== undefined && c.localModels?.includes(c.chosenModel)) return c.chosenModel;
  return firstModel(c);
}

/** Said on the strip when the chosen model is no longer listed and the first one stands in. */
export function modelFallbackNote(c: ChannelState): string | undefined {
  const first = firstModel(c);
  if (c.chosenModel === undefined || first === undefined || c.localModels?.includes(c.chosenModel)) return undefined;
  return `${c.chosenModel} is gone — using ${first}`;
}

/** A request or a review is still running somewhere: the composer waits for it. */
export function anyInFlight(state: Pick<ConsoleState, 'channels' | 'validatingChannels'>): boolean {
  return state.validatingChannels.size > 0 || CHANNEL_IDS.some((id) => isBusy(state.channels[id]));
}

/** A request to the channel, or the review of its streamed reply, has not ended. */
export const isBusy = (c: ChannelState) => c.awaiting || c.stream !== undefined;

/** The channel's reply is streaming in and can be stopped. */
export const isStreaming = (c: ChannelState) => c.stream?.phase === 'streaming';

// ---- Pure state helpers --------------------------------------------------------------

/** Returns `state` with one channel replaced by `fn` of the current one. */
export function withChannel(state: ConsoleState, id: ChannelId, fn: (c: ChannelState) => ChannelState): ConsoleState {
  const current = state.channels[id];
  const next = fn(current);
  if (next === current) return state;
  return { ...state, channels: { ...state.channels, [id]: next } };
}

/** Returns `state` with every channel replaced by `fn` of the current one. */
export function withEveryChannel(
  state: ConsoleState,
  fn: (c: ChannelState, id: ChannelId) => ChannelState,
): ConsoleState {
  let changed = false;
  const channels = {} as Record<ChannelId, ChannelState>;
  for (const id of CHANNEL_IDS) {
    channels[id] = fn(state.channels[id], id);
    if (channels[id] !== state.channels[id]) changed = true;
  }
  return changed ? { ...state, channels } : state;
}

/** A copy without the given optional keys (an absent field, not an undefined one). */
export function without<T extends object, K extends keyof T>(obj: T, ...keys: K[]): T {
  const copy = { ...obj };
  for (const k of keys) delete copy[k];
  return copy;
}

export const HISTORY_LIMIT = 5;

export function pushHistory(c: ChannelState, entry: HistoryEntry): HistoryEntry[] {
  return [...(c.history ?? []), entry].slice(-HISTORY_LIMIT);
}

/** Deep copy of the six channel states (used by the demo to restore them exactly). */
export function cloneChannels(channels: ChannelMap): Record<ChannelId, ChannelState> {
  return structuredClone(channels) as Record<ChannelId, ChannelState>;
}
