// The console store: owns the one ConsoleState, applies every change to the state
// current at that moment, runs the fuse pass after each change of the channels or of
// the master bus cap, and notifies subscribers. Views call the operations by name.
// The back end is handed in by the root; every call to the desktop goes through it.
import type { Backend } from '../backend';
import { storeCwMode, type CwMode } from '../radio/practiceLog';
import { parseChannelCommand, type ChannelCommand } from './channelCommands';
import { createStateCell, type Store } from '../store/createStore';
import { loadVaultHints, quitWindow, startWindowResize, syncToolbar } from './chrome';
import { runDetectionPass } from './detection';
import { sendPrompt } from './dispatch';
import { applyFusePass, clampRftLevel, resetStopLoss } from './fuses';
import { runLightShow } from './lightShow';
import {
  CHANNEL_IDS,
  channelModel,
  createDefaultConsoleState,
  firstModel,
  isChannelId,
  modelChoiceKey,
  randomUuid,
  without,
  withChannel,
  withEveryChannel,
  type ChannelId,
  type ChannelState,
  type ConsoleState,
  type DetectionMap,
  type DetectionSource,
  type PageView,
  type WindowChrome,
} from './model';
import type { SanitizeReport } from './sanitizer';
import {
  filterOperatorName,
  mergeStoredEndpoints,
  readConsoleSettings,
  storeAmbientStatic,
  storeLiveReplies,
  storeModelChoices,
  storeOperatorName,
} from './storage';
import { createStreamRouter, nextFrame, streamingChannels, type FrameScheduler, type StreamRouter } from './streaming';
import { appendConsoleEvent, tokenTickEvent, type ConsoleEventDraft, type EventClock } from './telemetry';

export const DETECTION_PERIOD_MS = 20_000;
export const TOKEN_TICK_PERIOD_MS = 15_000;

export interface ConsoleClock extends EventClock {
  /** A monotonic millisecond clock for elapsed times. */
  monotonic(): number;
}

export interface ConsoleStoreOptions {
  sessionId?: string;
  clock?: ConsoleClock;
  /** Hand the console's blocked-threat events to the stored SIEM webhook too (on unless false). */
  forwardToSiem?: boolean;
  /** When streamed text is applied: the next animation frame unless a test steps it by hand. */
  frame?: FrameScheduler;
}

/** A knob value, or null to clear it so the server's default applies. */
export interface GenerationParams {
  temperature?: number | null;
  topP?: number | null;
}

export interface ConsoleStore extends Store<ConsoleState> {
  /** Starts the detection pass (now and every 20 s) and the token tick (every 15 s). */
  start(): void;
  /** Stops the timers; answers that arrive later still merge, detection results do not. */
  dispose(): void;

  togglePause(id: ChannelId): void;
  toggleMute(id: ChannelId): void;
  toggleSolo(id: ChannelId): void;
  killModel(id: ChannelId): void;
  killAll(): void;
  reviveModel(id: ChannelId): void;
  setAgentCap(id: ChannelId, cap: number): void;
  setContextWindow(id: ChannelId, thousands: number): void;
  setGenerationParams(id: ChannelId, params: GenerationParams): void;
  setRftLevel(level: number): void;
  setStopLossCap(cap: number): void;
  resetStopLoss(id?: ChannelId): void;
  sendPrompt(text: string, targets: readonly ChannelId[]): Promise<SanitizeReport>;
  /** Calls `listener` after each send once every target has finished, review included; returns the unsubscribe. */
  onSendSettled(listener: (send: SettledSend) => void): () => void;
  /** Arms channels from detected servers; `source` defaults to the scan, which wakes operator-halted channels too. */
  applyLocalDetection(found: DetectionMap, source?: DetectionSource): void;
  undoChannel(id: ChannelId): void;
  runLightShow(): void;
  /** Ends the channel's streaming reply, keeping what arrived; nothing when none streams. */
  stopStream(id: ChannelId): void;
  /** Runs `turn` in a frame of its own, among the frames streamed text is drawn in (see streaming.ts). */
  takeTurn(turn: () => void): void;
  /** Ends every streaming reply. */
  stopAll(): void;
  /** Uses the model for this channel while its server lists it, remembered for its current port. */
  chooseModel(id: ChannelId, model: string): void;
  /** Applies a parsed channel command to its channel. */
  applyChannelCommand(command: ChannelCommand): void;
  /** One detection pass now (the timer calls the same). */
  detectNow(): Promise<void>;
  /** One token tick now (the timer calls the same). */
  tokenTick(): void;

  // ---- Window chrome: the frame around the pages and its calls to the desktop ----
  /** True inside the desktop window, false in a plain browser. */
  hasDesktop(): boolean;
  toggleFolded(): void;
  /** Shows the page and unfolds the window. */
  selectView(view: PageView): void;
  setReferenceOpen(open: boolean): void;
  /** Tells the window whether it is folded, with the height of the bar it folds to. */
  syncToolbar(collapsedHeight: number | undefined): void;
  quitApp(): void;
  startResize(): void;
  /** Asks the vault for the key hints once; later calls do nothing. */
  loadVaultHints(): Promise<void>;

  // ---- The composer's draft: memory only, for the session ----
  /** A value, or a change computed from the text current when it applies. */
  setDraftText(text: string | ((current: string) => string)): void;
  toggleDraftTarget(id: ChannelId): void;

  // ---- Stored settings: each change is kept in local storage too ----
  setAmbientStatic(on: boolean): void;
  toggleAmbientStatic(): void;
  /** Filters the name as the field does and stores it. */
  setOperatorName(name: string): void;
  setCwMode(mode: CwMode): void;
  /** LIVE: replies stream in as they are made. */
  setLive(on: boolean): void;
}

/** What the flows (dispatch, review, detection, demo) need from the store. */
/** A send whose every target has finished (a channel command is not a send). */
export interface SettledSend {
  /** The text sent, after the sanitizer. */
  prompt: string;
  targets: ChannelId[];
  /** When the send started, milliseconds since the epoch. */
  startedAt: number;
  /** The console as the last target left it. */
  state: ConsoleState;
}

export interface StoreCore {
  getState(): ConsoleState;
  update(fn: (state: ConsoleState) => ConsoleState): void;
  updateChannel(id: ChannelId, fn: (c: ChannelState) => ChannelState): void;
  record(draft: ConsoleEventDraft): void;
  clock: ConsoleClock;
  backend: Backend;
  /** False once the store is disposed. */
  alive(): boolean;
  streams: StreamRouter;
  /** A fresh id for one stream, unique for the page's lifetime. */
  newRequestId(id: ChannelId): string;
}

export const systemConsoleClock: ConsoleClock = {
  now: () => Date.now(),
  random: () => Math.random(),
  monotonic: () => performance.now(),
};

export function createConsoleStore(backend: Backend, options: ConsoleStoreOptions = {}): ConsoleStore {
  const clock = options.clock ?? systemConsoleClock;
  const cell = createStateCell<ConsoleState>(
    { ...createDefaultConsoleState(options.sessionId ?? randomUuid()), settings: readConsoleSettings() },
    {
      // The fuses follow every change of the channels or of the master bus cap.
      settle: (before, next) =>
        next.channels !== before.channels || next.stopLossCap !== before.stopLossCap ? applyFusePass(next) : next,
    },
  );
  const { update } = cell;
  const state = cell.getState;
  let hintsAsked = false;
  let streamCount = 0;
  let started = false;
  let disposed = false;
  let detectionTimer: ReturnType<typeof setInterval> | undefined;
  let tickTimer: ReturnType<typeof setInterval> | undefined;

  const updateChannel = (id: ChannelId, fn: (c: ChannelState) => ChannelState) => update((s) => withChannel(s, id, fn));
  const settledListeners = new Set<(send: SettledSend) => void>();

  const core: StoreCore = {
    getState: cell.getState,
    update,
    updateChannel,
    record: (draft) => appendConsoleEvent(backend, draft, { clock, forwardToSiem: options.forwardToSiem }),
    clock,
    backend,
    alive: () => !disposed,
    streams: createStreamRouter(
      { getState: cell.getState, update, updateChannel, clock, backend },
      options.frame ?? nextFrame,
    ),
    newRequestId: (id) => `${id}-${++streamCount}-${Math.floor(clock.random() * 36 ** 6).toString(36)}`,
  };

  /** Fire-and-forget unload of the channel's model; failures are ignored. */
  function unload(id: ChannelId, c: ChannelState) {
    const model = channelModel(c);
    if (!backend.hasBackend() || c.localPort === undefined || model === undefined) return;
    const port = c.localPort;
    void (async () => backend.unloadLocalModel(id, port, model))().catch(() => {});
  }

  const ifActive = (flag: 'paused' | 'muted' | 'soloed') => (id: ChannelId) =>
    updateChannel(id, (c) => (c.active ? { ...c, [flag]: !c[flag] } : c));

  const halted = (c: ChannelState): ChannelState => ({
    ...c,
    active: false,
    paused: false,
    muted: false,
    soloed: false,
  });
  const haltedByOperator = (c: ChannelState): ChannelState => ({ ...halted(c), operatorHalted: true });

  function tokenTick() {
    for (const id of CHANNEL_IDS) {
      const c = state().channels[id];
      if (!c.active || c.paused) continue;
      const fresh = c.tokens - (state().tickedTokens[id] ?? 0);
      if (fresh <= 0) continue;
      update((s) => ({ ...s, tickedTokens: { ...s.tickedTokens, [id]: c.tokens } }));
      core.record(tokenTickEvent(state(), id, fresh));
    }
  }

  function restartTick() {
    if (tickTimer !== undefined) clearInterval(tickTimer);
    tickTimer = setInterval(tokenTick, TOKEN_TICK_PERIOD_MS);
  }

  const detectNow = () => runDetectionPass(core, (found) => store.applyLocalDetection(found, 'periodic-pass'));

  const updateChrome = (fn: (c: WindowChrome) => WindowChrome) =>
    update((s) => {
      const chrome = fn(s.chrome);
      return chrome === s.chrome ? s : { ...s, chrome };
    });

  const store: ConsoleStore = {
    getState: cell.getState,
    subscribe: cell.subscribe,
    start() {
      if (started) return;
      started = true;
      disposed = false;
      void detectNow();
      detectionTimer = setInterval(() => void detectNow(), DETECTION_PERIOD_MS);
      restartTick();
    },
    dispose() {
      started = false;
      disposed = true;
      clearInterval(detectionTimer);
      clearInterval(tickTimer);
      detectionTimer = tickTimer = undefined;
    },

    togglePause: ifActive('paused'),
    toggleMute: ifActive('muted'),
    toggleSolo: ifActive('soloed'),

    killModel(id) {
      const before = state().channels[id];
      updateChannel(id, haltedByOperator);
      unload(id, before);
    },
    killAll() {
      const before = state().channels;
      // A channel that never had a server stays free for detection to arm later.
      update((s) => ({
        ...withEveryChannel(s, (c) => (c.active || firstModel(c) !== undefined ? haltedByOperator(c) : halted(c))),
        anyBlown: false,
      }));
      for (const id of CHANNEL_IDS) unload(id, before[id]);
    },
    reviveModel(id) {
      updateChannel(id, (c) => ({ ...without(c, 'operatorHalted'), active: true, paused: false }));
    },

    setAgentCap(id, cap) {
      const value = Math.min(500, Math.max(0, Math.round(cap)));
      updateChannel(id, (c) => (c.agentCap === value ? c : { ...c, agentCap: value }));
    },
    setContextWindow(id, thousands) {
      updateChannel(id, (c) => ({ ...c, contextWindowSize: Math.max(0, thousands) }));
    },
    setGenerationParams(id, params) {
      updateChannel(id, (c) => {
        let n = c;
        for (const key of ['temperature', 'topP'] as const) {
          if (!(key in params)) continue;
          const v = params[key];
          n = v == null ? without(n, key) : { ...n, [key]: v };
        }
        return n;
      });
    },
    setRftLevel(level) {
      const value = clampRftLevel(level);
      if (value === state().rftLevel) return;
      update((s) => ({ ...s, rftLevel: value }));
      if (started) restartTick();
    },
    setStopLossCap(cap) {
      const value = Number.isFinite(cap) ? Math.max(0, cap) : 0;
      update((s) => (s.stopLossCap === value ? s : { ...s, stopLossCap: value }));
    },
    resetStopLoss(id) {
      update((s) => resetStopLoss(s, id));
    },

    async sendPrompt(text, targets) {
      const startedAt = clock.now();
      const report = await sendPrompt(core, store, text, targets);
      if (targets.length > 0 && !isChannelCommand(text)) {
        const send = { prompt: report.sanitized, targets: [...new Set(targets)], startedAt, state: state() };
        for (const listener of [...settledListeners]) listener(send);
      }
      return report;
    },
    onSendSettled(listener) {
      settledListeners.add(listener);
      return () => void settledListeners.delete(listener);
    },

    applyLocalDetection(found, source = 'scan') {
      const armedPorts: Record<string, number> = {};
      update((s) => {
        let next = s;
        for (const [key, entry] of Object.entries(found)) {
          if (!isChannelId(key)) continue;
          const models = [...(entry.models ?? [])];
          if (models.length > 0) armedPorts[key] = entry.port;
          const chosen = s.settings.modelChoices[modelChoiceKey(key, entry.port)];
          next = withChannel(next, key, (c) => {
            const placed = { ...c, localPort: entry.port, localModels: models };
            const moved = chosen === undefined ? without(placed, 'chosenModel') : { ...placed, chosenModel: chosen };
            if (c.operatorHalted && source === 'periodic-pass') return moved;
            if (models.length === 0) return { ...moved, active: false };
            return { ...without(moved, 'operatorHalted'), active: true };
          });
        }
        return next;
      });
      if (Object.keys(armedPorts).length > 0) mergeStoredEndpoints(armedPorts);
    },

    undoChannel(id) {
      updateChannel(id, (c) => {
        const history = c.history ?? [];
        if (history.length === 0) return c;
        const rest = history.slice(0, -1);
        const last = rest[rest.length - 1];
        const n = { ...without(c, 'lastResponse', 'lastMeasures'), history: rest };
        if (last === undefined) return n;
        return last.measures === undefined
          ? { ...n, lastResponse: last.response }
          : { ...n, lastResponse: last.response, lastMeasures: last.measures };
      });
    },

    runLightShow: () => runLightShow(core),
    stopStream(id) {
      core.streams.stop(id, 'operator');
    },
    stopAll() {
      for (const id of streamingChannels(state().channels)) core.streams.stop(id, 'operator');
    },
    chooseModel(id, model) {
      const c = state().channels[id];
      if (c.localPort === undefined || !c.localModels?.includes(model)) return;
      const modelChoices = { ...state().settings.modelChoices, [modelChoiceKey(id, c.localPort)]: model };
      storeModelChoices(modelChoices);
      update((s) => ({
        ...withChannel(s, id, (ch) => (ch.chosenModel === model ? ch : { ...ch, chosenModel: model })),
        settings: { ...s.settings, modelChoices },
      }));
    },

    applyChannelCommand({ channel, action }) {
      const c = state().channels[channel];
      switch (action) {
        case 'pause':
          if (c.active && !c.paused) store.togglePause(channel);
          break;
        case 'resume':
          if (c.active && c.paused) store.togglePause(channel);
          break;
        case 'mute':
          if (c.active && !c.muted) store.toggleMute(channel);
          break;
        case 'unmute':
          if (c.active && c.muted) store.toggleMute(channel);
          break;
        case 'halt':
          store.killModel(channel);
          break;
        case 'revive':
          store.reviveModel(channel);
          break;
        case 'solo':
          if (c.active && !c.soloed) store.toggleSolo(channel);
          break;
        case 'unsolo':
          if (c.active && c.soloed) store.toggleSolo(channel);
          break;
      }
    },

    detectNow,
    tokenTick,

    hasDesktop: () => backend.hasBackend(),
    takeTurn: (turn) => core.streams.takeTurn(turn),
    toggleFolded() {
      updateChrome((c) => ({ ...c, folded: !c.folded }));
    },
    selectView(view) {
      updateChrome((c) => (c.view === view && !c.folded ? c : { ...c, view, folded: false }));
    },
    setReferenceOpen(open) {
      updateChrome((c) => (c.referenceOpen === open ? c : { ...c, referenceOpen: open }));
    },
    syncToolbar(collapsedHeight) {
      syncToolbar(backend, !state().chrome.folded, collapsedHeight);
    },
    quitApp: () => quitWindow(backend),
    startResize: () => startWindowResize(backend),
    async loadVaultHints() {
      if (hintsAsked) return;
      hintsAsked = true;
      const vaultHints = await loadVaultHints(backend);
      updateChrome((c) => ({ ...c, vaultHints }));
    },

    setDraftText(text) {
      update((s) => {
        const next = typeof text === 'function' ? text(s.draft.text) : text;
        return next === s.draft.text ? s : { ...s, draft: { ...s.draft, text: next } };
      });
    },
    toggleDraftTarget(id) {
      update((s) => {
        const targets = new Set(s.draft.targets);
        if (!targets.delete(id)) targets.add(id);
        return { ...s, draft: { ...s.draft, targets } };
      });
    },

    setAmbientStatic(on) {
      storeAmbientStatic(on);
      update((s) => (s.settings.ambientStatic === on ? s : { ...s, settings: { ...s.settings, ambientStatic: on } }));
    },
    toggleAmbientStatic() {
      store.setAmbientStatic(!state().settings.ambientStatic);
    },
    setOperatorName(name) {
      const operatorName = filterOperatorName(name);
      storeOperatorName(operatorName);
      update((s) =>
        s.settings.operatorName === operatorName ? s : { ...s, settings: { ...s.settings, operatorName } },
      );
    },
    setCwMode(mode) {
      storeCwMode(mode);
      update((s) => (s.settings.cwMode === mode ? s : { ...s, settings: { ...s.settings, cwMode: mode } }));
    },
    setLive(on) {
      storeLiveReplies(on);
      update((s) => (s.settings.live === on ? s : { ...s, settings: { ...s.settings, live: on } }));
    },
  };
  return store;
}

/** True when the text would be applied as a channel command rather than sent. */
export const isChannelCommand = (text: string) => parseChannelCommand(text) !== null;
