// The Connections page's store: one ConnectionsState, changed only by the named
// operations below. Answers of the back end merge into the state current when they
// arrive; nothing outlives the page except what is stored or in the vault.
import type { Backend } from '../backend';
import type { DetectionMap } from '../console/model';
import { readCustomBlocklist, readSiemWebhookUrl, storeCustomBlocklist, storeSiemWebhookUrl } from '../console/storage';
import { createStateCell, type Store } from '../store/createStore';
import { connectChannelPort, loopbackPort } from './channelPort';
import { errorText as message } from '../store/errorText';
import {
  BROWSER_PROBE_TIMEOUT_MS,
  canSendTest,
  createConnectionsState,
  HASH_NEEDS_DESKTOP,
  DELIVERY_POLL_MS,
  HINT_PROVIDERS,
  KEY_ROWS,
  missLine,
  nativeFailedLine,
  okLine,
  portRefusal,
  portToAdd,
  probeLine,
  refusedLine,
  probeModels,
  readNativeScan,
  SAVED_FLASH_MS,
  SCAN_INIT,
  SCAN_MODE_BROWSER,
  SCAN_MODE_NATIVE,
  scanSummary,
  skipLine,
  testEvent,
  WEBHOOK_URL_FLASH,
  WELL_KNOWN_SERVERS,
  without,
  withPort,
  type ConnectionsState,
  type HashBoxState,
} from './model';

/** What the page needs from around it: its part of the back end, and the browser's fetch and timers. */
export interface ConnectionsApi extends Pick<
  Backend,
  | 'hasBackend'
  | 'scanLocalPorts'
  | 'probeLocalPort'
  | 'vaultKeyHint'
  | 'vaultStoreKey'
  | 'vaultDeleteKey'
  | 'postSiemEvent'
  | 'siemForwardStatus'
  | 'hashFile'
> {
  /** The browser's fetch, for the probe without the back end. */
  fetch(url: string, init: { signal: AbortSignal }): Promise<{ ok: boolean; status: number; json(): Promise<unknown> }>;
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

/** The page's needs met by the given back end and the browser. */
export function connectionsApi(backend: Backend): ConnectionsApi {
  return {
    hasBackend: backend.hasBackend,
    scanLocalPorts: backend.scanLocalPorts,
    probeLocalPort: backend.probeLocalPort,
    vaultKeyHint: backend.vaultKeyHint,
    vaultStoreKey: backend.vaultStoreKey,
    vaultDeleteKey: backend.vaultDeleteKey,
    postSiemEvent: backend.postSiemEvent,
    siemForwardStatus: backend.siemForwardStatus,
    hashFile: backend.hashFile,
    fetch: (url, init) => fetch(url, init),
    now: () => Date.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  };
}

export interface ConnectionsStore extends Store<ConnectionsState> {
  /** Reads the stored settings and loads the hints. */
  open(): void;
  /** Stops the timers; answers arriving later change nothing. */
  close(): void;

  /** DETECT ENVIRONMENT: scans, logs, arms the channels through `applyLocalDetection`. */
  scan(): Promise<void>;

  toggleKeys(): void;
  refreshHints(): Promise<void>;
  setDraft(provider: string, text: string): void;
  saveKey(provider: string): Promise<void>;
  deleteKey(provider: string): Promise<void>;

  setWebhookUrl(text: string): void;
  /** Asks the back end how the forwarding of blocked threats went; the open page asks every 3 s. */
  refreshDelivery(): Promise<void>;
  saveWebhookUrl(): void;
  sendTestEvent(): Promise<void>;

  setPortDraft(text: string): void;
  addPort(): void;
  removePort(port: number): void;

  setHashPath(text: string): void;
  setExpectedHash(text: string): void;
  hashFile(): Promise<void>;
}

const STORAGE_REFUSED = "this window's storage refused it";

export function createConnectionsStore(
  applyLocalDetection: (found: DetectionMap) => void,
  api: ConnectionsApi,
): ConnectionsStore {
  const flashTimers = new Map<string, unknown>();
  let live = false;
  let pollTimer: unknown;
  // A closed page drops the answers that arrive late.
  const cell = createStateCell(createConnectionsState(), { accepting: () => live });
  const { update } = cell;
  const state = cell.getState;
  const updateHash = (fn: (h: HashBoxState) => HashBoxState) => update((s) => ({ ...s, hash: fn(s.hash) }));
  const log = (...lines: string[]) => update((s) => ({ ...s, scanLog: [...s.scanLog, ...lines] }));

  async function askHint(provider: string): Promise<string | null> {
    try {
      const hint = await api.vaultKeyHint(provider);
      return typeof hint === 'string' && hint !== '' ? hint : null;
    } catch {
      return null;
    }
  }

  async function refreshHints() {
    update((s) => ({ ...s, loading: true, keyError: null }));
    try {
      const hints: Record<string, string> = {};
      if (api.hasBackend()) {
        for (const provider of HINT_PROVIDERS) {
          const hint = await askHint(provider);
          if (hint !== null) hints[provider] = hint;
        }
      }
      update((s) => ({ ...s, hints }));
    } catch (e) {
      update((s) => ({ ...s, keyError: `Keychain unavailable: ${message(e)}` }));
    } finally {
      update((s) => ({ ...s, loading: false }));
    }
  }

  /** One address from the page itself; null when nothing usable answered (the log says why). */
  async function browserProbe(server: { id: string; label: string }, probe: string, port: number) {
    log(probeLine(server.label, port));
    const abort = new AbortController();
    const timer = api.setTimeout(() => abort.abort(), BROWSER_PROBE_TIMEOUT_MS);
    try {
      const answer = await api.fetch(probe, { signal: abort.signal });
      if (!answer.ok) {
        log(skipLine(server.label, port, answer.status));
        return null;
      }
      const models = probeModels(server.id, await answer.json().catch(() => null));
      log(okLine(server.label, port, models));
      return { port, models };
    } catch {
      // Only our own time limit aborts; any other rejection is the browser's refusal.
      log(abort.signal.aborted ? missLine(server.label, port) : refusedLine(server.label, port));
      return null;
    } finally {
      api.clearTimeout(timer);
    }
  }

  async function browserScan(): Promise<DetectionMap> {
    log(SCAN_MODE_BROWSER);
    const found: DetectionMap = {};
    for (const server of WELL_KNOWN_SERVERS) {
      for (const { probe, port } of [server, ...(server.fallback ? [server.fallback] : [])]) {
        if (server.id in found) break;
        const answer = await browserProbe(server, probe, port);
        if (answer !== null) found[server.id] = answer;
      }
    }
    return found;
  }

  /** An endpoint row's address on this machine gives its channel that port, as typing it on the strip would. */
  async function armFromEndpoint(provider: string, address: string) {
    const channel = KEY_ROWS.find((row) => row.provider === provider)?.provider;
    const port = channel === undefined ? null : loopbackPort(address);
    if (channel === undefined || port === null) {
      update((s) => ({ ...s, endpointNotes: without(s.endpointNotes, provider) }));
      return;
    }
    const answer = await connectChannelPort({ backend: api, applyLocalDetection }, channel, port);
    update((s) => ({ ...s, endpointNotes: { ...s.endpointNotes, [provider]: answer } }));
  }

  async function refreshDelivery() {
    if (!api.hasBackend()) return;
    try {
      const delivery = await api.siemForwardStatus();
      if (delivery && typeof delivery === 'object') update((s) => ({ ...s, delivery }));
    } catch {
      // An older back end or a failed call: the line stays as it was.
    }
  }

  async function pollDelivery() {
    await refreshDelivery();
    if (live && api.hasBackend()) pollTimer = api.setTimeout(() => void pollDelivery(), DELIVERY_POLL_MS);
  }

  function flashSaved(provider: string) {
    api.clearTimeout(flashTimers.get(provider));
    update((s) => ({ ...s, savedFlash: { ...s.savedFlash, [provider]: true } }));
    flashTimers.set(
      provider,
      api.setTimeout(() => {
        flashTimers.delete(provider);
        update((s) => ({ ...s, savedFlash: { ...s.savedFlash, [provider]: false } }));
      }, SAVED_FLASH_MS),
    );
  }

  const store: ConnectionsStore = {
    getState: cell.getState,
    subscribe: cell.subscribe,
    open() {
      if (live) return;
      live = true;
      cell.replace(createConnectionsState(readSiemWebhookUrl(), readCustomBlocklist()));
      void refreshHints();
      void pollDelivery();
    },
    close() {
      live = false;
      api.clearTimeout(pollTimer);
      for (const t of flashTimers.values()) api.clearTimeout(t);
      flashTimers.clear();
    },

    async scan() {
      if (state().scanning) return;
      update((s) => ({ ...s, scanning: true, scanned: true, found: {}, scanLog: [SCAN_INIT] }));
      let found: DetectionMap = {};
      let failed = false;
      if (api.hasBackend()) {
        log(SCAN_MODE_NATIVE);
        try {
          const answer = await api.scanLocalPorts();
          const read = readNativeScan(Array.isArray(answer) ? answer : []);
          found = read.found;
          log(...read.lines);
        } catch (e) {
          failed = true;
          log(nativeFailedLine(message(e)));
        }
      } else {
        found = await browserScan();
      }
      const summary = scanSummary(found);
      log(...summary.lines);
      if (!live) return;
      update((s) => ({ ...s, drafts: { ...s.drafts, ...summary.drafts } }));
      // A failed scan leaves the channels as they are.
      if (!failed && Object.keys(found).length > 0) applyLocalDetection(found);
      update((s) => ({ ...s, found, scanning: false }));
    },

    toggleKeys() {
      update((s) => ({ ...s, keysOpen: !s.keysOpen }));
    },
    refreshHints,
    setDraft(provider, text) {
      update((s) => ({ ...s, drafts: { ...s.drafts, [provider]: text } }));
    },
    async saveKey(provider) {
      const value = (state().drafts[provider] ?? '').trim();
      if (!value) return;
      try {
        await api.vaultStoreKey(provider, value);
      } catch (e) {
        update((s) => ({ ...s, keyError: `Failed to store key: ${message(e)}` }));
        return;
      }
      update((s) => ({ ...s, drafts: { ...s.drafts, [provider]: '' } }));
      void armFromEndpoint(provider, value);
      const hint = await askHint(provider);
      update((s) => {
        const hints = { ...s.hints };
        if (hint === null) delete hints[provider];
        else hints[provider] = hint;
        return { ...s, hints };
      });
      flashSaved(provider);
    },
    async deleteKey(provider) {
      try {
        await api.vaultDeleteKey(provider);
      } catch (e) {
        update((s) => ({ ...s, keyError: `Failed to delete key: ${message(e)}` }));
        return;
      }
      update((s) => {
        const hints = { ...s.hints };
        delete hints[provider];
        return { ...s, hints };
      });
    },

    setWebhookUrl(text) {
      update((s) => ({ ...s, webhookUrl: text }));
    },
    saveWebhookUrl() {
      const url = state().webhookUrl.trim();
      const stored = storeSiemWebhookUrl(url);
      update((s) => ({
        ...s,
        webhookUrl: url,
        settingsError: stored ? null : `Could not save the webhook address: ${STORAGE_REFUSED}.`,
      }));
      if (stored) flashSaved(WEBHOOK_URL_FLASH);
    },
    refreshDelivery,
    async sendTestEvent() {
      if (!canSendTest(state())) return;
      const url = state().webhookUrl.trim();
      update((s) => ({ ...s, testState: 'sending', testError: null }));
      try {
        await api.postSiemEvent(url, testEvent(api.now()));
        update((s) => ({ ...s, testState: 'ok' }));
      } catch (e) {
        update((s) => ({ ...s, testState: 'error', testError: message(e) }));
      }
    },

    setPortDraft(text) {
      update((s) => ({ ...s, portDraft: text }));
    },
    addPort() {
      const port = portToAdd(state().portDraft, state().customPorts);
      if (port === null) {
        const settingsError = portRefusal(state().portDraft, state().customPorts);
        update((s) => ({ ...s, settingsError }));
        return;
      }
      const ports = withPort(state().customPorts, port);
      // A port the storage refused would not reach the next dispatch: do not show it as blocked.
      if (!storeCustomBlocklist(ports)) {
        update((s) => ({ ...s, settingsError: `Could not block port ${port}: ${STORAGE_REFUSED}.` }));
        return;
      }
      update((s) => ({ ...s, customPorts: ports, portDraft: '', settingsError: null }));
    },
    removePort(port) {
      const ports = state().customPorts.filter((p) => p !== port);
      if (!storeCustomBlocklist(ports)) {
        update((s) => ({ ...s, settingsError: `Could not unblock port ${port}: ${STORAGE_REFUSED}.` }));
        return;
      }
      update((s) => ({ ...s, customPorts: ports, settingsError: null }));
    },

    setHashPath(text) {
      updateHash((h) => ({ ...h, path: text }));
    },
    setExpectedHash(text) {
      updateHash((h) => ({ ...h, expected: text }));
    },
    async hashFile() {
      const path = state().hash.path.trim();
      if (!path || state().hash.hashing) return;
      updateHash((h) => ({ ...h, hashing: true, error: null, digest: null }));
      try {
        if (!api.hasBackend()) throw HASH_NEEDS_DESKTOP;
        const digest = await api.hashFile(path);
        updateHash((h) => ({ ...h, digest }));
      } catch (e) {
        updateHash((h) => ({ ...h, error: message(e) }));
      } finally {
        updateHash((h) => ({ ...h, hashing: false }));
      }
    },
  };
  return store;
}
