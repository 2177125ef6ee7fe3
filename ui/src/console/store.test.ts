import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CHANNEL_IDS, type ChannelId, type ChannelState } from './model';
import { LOCAL_ENDPOINTS_KEY } from './storage';
import { createConsoleStore, type ConsoleStore } from './store';
import { armedStore, deferred, installFakeBackend, removeFakeBackend, SESSION } from './testSupport';
import { desktopBackend } from '../backend';

beforeEach(() => localStorage.clear());
afterEach(() => {
  removeFakeBackend();
  vi.useRealTimers();
});

const reply = (totalTokens: number) => (a: Record<string, unknown>) => ({
  channel: a.channel,
  model: a.model,
  promptTokens: 0,
  completionTokens: totalTokens,
  totalTokens,
  text: 'ok',
});

/** Sets channel fields directly, as earlier operations would have left them. */
function seed(store: ConsoleStore, id: ChannelId, fields: Partial<ChannelState>) {
  store.applyLocalDetection({ [id]: { port: fields.localPort ?? 9000, models: fields.localModels ?? ['m'] } });
  if (fields.paused) store.togglePause(id);
  if (fields.muted) store.toggleMute(id);
  if (fields.soloed) store.toggleSolo(id);
  if (fields.active === false) store.killModel(id);
}

describe('switch operations', () => {
  type Op = 'togglePause' | 'toggleMute' | 'toggleSolo';
  const rows: Array<[Op, boolean, keyof ChannelState, boolean]> = [
    ['togglePause', true, 'paused', true],
    ['toggleMute', true, 'muted', true],
    ['toggleSolo', true, 'soloed', true],
    ['togglePause', false, 'paused', false],
    ['toggleMute', false, 'muted', false],
    ['toggleSolo', false, 'soloed', false],
  ];
  it.each(rows)('%s on a channel with active=%s sets %s to %s', (op, active, field, value) => {
    const store = createConsoleStore(desktopBackend, { sessionId: SESSION });
    seed(store, 'ollama', { active });
    store[op]('ollama');
    expect(store.getState().channels.ollama[field]).toBe(value);
  });

  const commands: Array<[string, Partial<ChannelState>, Partial<ChannelState>]> = [
    ['channel 4 pause', {}, { paused: true }],
    ['channel 4 pause', { paused: true }, { paused: true }],
    ['channel 4 resume', {}, { paused: false }],
    ['channel 4 resume', { paused: true }, { paused: false }],
    ['channel 4 mute', { muted: true }, { muted: true }],
    ['channel 4 unmute', { muted: true }, { muted: false }],
    ['channel 4 unmute', {}, { muted: false }],
    ['channel 4 solo', { soloed: true }, { soloed: true }],
    ['channel 4 unsolo', { soloed: true }, { soloed: false }],
    ['channel 4 mute', { active: false }, { muted: false, active: false }],
    ['channel 4 halt', { muted: true, soloed: true }, { active: false, muted: false, soloed: false }],
    ['channel 4 revive', { active: false }, { active: true, paused: false }],
  ];
  it.each(commands)('%j on %j leaves %j', async (text, before, expected) => {
    const store = createConsoleStore(desktopBackend, { sessionId: SESSION });
    seed(store, 'ollama', before);
    const report = await store.sendPrompt(text, []);
    expect(report).toEqual({ threats: [], types: [], sanitized: text, threatCount: 0 });
    expect(store.getState().channels.ollama).toMatchObject(expected);
  });
});

describe('halting and unloading', () => {
  it('killModel unloads the model the channel had, even when already halted', () => {
    const fake = installFakeBackend();
    const store = armedStore({ ollama: 'llama3' });
    store.togglePause('ollama');
    store.killModel('ollama');
    store.killModel('ollama');
    const c = store.getState().channels.ollama;
    expect([c.active, c.paused, c.localPort, c.localModels]).toEqual([false, false, 9001, ['llama3']]);
    expect(fake.callsOf('unload_local_model')).toEqual([
      { channel: 'ollama', port: 9001, model: 'llama3' },
      { channel: 'ollama', port: 9001, model: 'llama3' },
    ]);
  });

  it('killAll unloads every armed channel, halts all six and lowers the banner but keeps the marks', async () => {
    const fake = installFakeBackend({
      unload_local_model: () => Promise.reject('Ollama refused'),
      dispatch_local_request: reply(1500),
    });
    const store = armedStore({ tgwui: 'a', ollama: 'b' });
    store.setRftLevel(1);
    store.setAgentCap('ollama', 1);
    await store.sendPrompt('hi', ['ollama']);
    store.reviveModel('vllm');
    expect(store.getState().anyBlown).toBe(true);
    store.killAll();
    const s = store.getState();
    expect(CHANNEL_IDS.filter((id) => s.channels[id].active)).toEqual([]);
    expect([s.anyBlown, s.channels.ollama.stopLossBlown]).toEqual([false, true]);
    expect(fake.callsOf('unload_local_model')).toEqual([
      { channel: 'tgwui', port: 9001, model: 'a' },
      { channel: 'ollama', port: 9002, model: 'b' },
    ]);
  });

  it('does nothing and throws nothing without the back end', () => {
    const store = armedStore({ ollama: 'b' });
    expect(() => store.killModel('ollama')).not.toThrow();
    expect(() => store.killAll()).not.toThrow();
  });
});

describe('applyLocalDetection', () => {
  it('arms channels with models, halts those without, keeps switches and ignores other keys', () => {
    const store = createConsoleStore(desktopBackend, { sessionId: SESSION });
    seed(store, 'vllm', { paused: true, muted: true, soloed: true });
    store.applyLocalDetection({
      tgwui: { port: 5000, models: ['x', 'y'] },
      vllm: { port: 8001, models: [] },
      local2: { port: 7000 },
      mystery: { port: 1, models: ['z'] },
    });
    const s = store.getState().channels;
    expect(s.tgwui).toMatchObject({ active: true, localPort: 5000, localModels: ['x', 'y'] });
    expect(s.vllm).toMatchObject({
      active: false,
      localPort: 8001,
      localModels: [],
      paused: true,
      muted: true,
      soloed: true,
    });
    expect(s.local2).toMatchObject({ active: false, localPort: 7000, localModels: [] });
    expect(JSON.parse(localStorage.getItem(LOCAL_ENDPOINTS_KEY)!)).toEqual({ vllm: 9000, tgwui: 5000 });
  });

  it.each([
    ['absent', null, { ollama: 11435 }],
    ['not JSON', '{oops', { ollama: 11435 }],
    ['not an object', '[1,2]', { ollama: 11435 }],
    ['holding other entries', '{"local3":7001,"ollama":1}', { local3: 7001, ollama: 11435 }],
  ])('stored endpoints %s only grow', (_name, stored, expected) => {
    if (stored !== null) localStorage.setItem(LOCAL_ENDPOINTS_KEY, stored);
    createConsoleStore(desktopBackend).applyLocalDetection({ ollama: { port: 11435, models: ['m'] } });
    expect(JSON.parse(localStorage.getItem(LOCAL_ENDPOINTS_KEY)!)).toEqual(expected);
  });
});

describe('detection pass', () => {
  it('probes defaults and stored endpoints at once and applies only the answers', async () => {
    localStorage.setItem(LOCAL_ENDPOINTS_KEY, JSON.stringify({ ollama: 11500, local3: 7001, bogus: 5, vllm: 'x' }));
    const fake = installFakeBackend({
      probe_local_port: (a) => {
        if (a.id === 'ollama') return { id: 'ollama', label: 'Ollama', port: a.port, online: true, models: ['llama3'] };
        if (a.id === 'local3')
          return { id: 'local3', label: 'Local Endpoint', port: a.port, online: true, models: ['q'] };
        return Promise.reject(`Nothing answered on port ${a.port}`);
      },
    });
    const store = createConsoleStore(desktopBackend, { sessionId: SESSION });
    await store.detectNow();
    expect(fake.callsOf('probe_local_port')).toEqual([
      { port: 7860, id: 'tgwui' },
      { port: 11500, id: 'ollama' },
      { port: 1234, id: 'lmstudio' },
      { port: 8000, id: 'vllm' },
      { port: 7001, id: 'local3' },
      { port: 5000, id: 'tgwui' },
    ]);
    const s = store.getState().channels;
    expect(CHANNEL_IDS.filter((id) => s[id].active)).toEqual(['local3', 'ollama']);
    expect(s.tgwui).toEqual(createConsoleStore(desktopBackend).getState().channels.tgwui);
  });

  /** A store started on fake timers over a stand-in back end whose vLLM server lists a model. */
  async function startedWithVllm() {
    vi.useFakeTimers();
    const fake = installFakeBackend({
      probe_local_port: (a) =>
        a.id === 'vllm'
          ? { id: 'vllm', label: 'vLLM', port: 8000, online: true, models: ['m'] }
          : Promise.reject('down'),
    });
    const store = createConsoleStore(desktopBackend, { sessionId: SESSION });
    store.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(store.getState().channels.vllm.active).toBe(true);
    return { fake, store };
  }

  const operatorHalts: Array<[string, (s: ConsoleStore) => void]> = [
    ['HALT', (s) => s.killModel('vllm')],
    ['HALT ALL', (s) => s.killAll()],
    ['the "halt" channel command', (s) => void s.sendPrompt('channel 6, halt', [])],
  ];
  it.each(operatorHalts)('%s holds across three detection passes until the operator revives', async (_n, halt) => {
    const { fake, store } = await startedWithVllm();
    halt(store);
    await vi.advanceTimersByTimeAsync(3 * 20_000);
    // Four passes of four default ports and Text Gen WebUI's fallback.
    expect(fake.callsOf('probe_local_port')).toHaveLength(4 * 5);
    expect(store.getState().channels.vllm).toMatchObject({ active: false, localPort: 8000, localModels: ['m'] });
    store.reviveModel('vllm');
    await vi.advanceTimersByTimeAsync(20_000);
    expect(store.getState().channels.vllm.active).toBe(true);
    store.killModel('vllm');
    await vi.advanceTimersByTimeAsync(20_000);
    expect(store.getState().channels.vllm.active).toBe(false);
    store.dispose();
  });

  it('the scan still arms a channel the operator halted', async () => {
    const { store } = await startedWithVllm();
    store.killModel('vllm');
    store.applyLocalDetection({ vllm: { port: 8000, models: [] } });
    await vi.advanceTimersByTimeAsync(20_000);
    expect(store.getState().channels.vllm.active).toBe(false);
    store.applyLocalDetection({ vllm: { port: 8000, models: ['m'] } });
    expect(store.getState().channels.vllm.active).toBe(true);
    store.killModel('vllm');
    await vi.advanceTimersByTimeAsync(20_000);
    expect(store.getState().channels.vllm.active).toBe(false);
    store.dispose();
  });

  it('re-arms a channel that detection itself halted when its server lists a model again', async () => {
    const { store } = await startedWithVllm();
    store.applyLocalDetection({ vllm: { port: 8000, models: [] } });
    expect(store.getState().channels.vllm.active).toBe(false);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(store.getState().channels.vllm.active).toBe(true);
    store.dispose();
  });

  it('after HALT ALL still arms a channel that had never been armed', async () => {
    const { fake, store } = await startedWithVllm();
    store.killAll();
    fake.on('probe_local_port', (a) =>
      a.id === 'vllm' || a.id === 'ollama'
        ? { id: a.id, label: 'x', port: a.port, online: true, models: ['m'] }
        : Promise.reject('down'),
    );
    await vi.advanceTimersByTimeAsync(20_000);
    const s = store.getState().channels;
    expect([s.ollama.active, s.vllm.active]).toEqual([true, false]);
    store.dispose();
  });

  it('drops answers that arrive after the console is gone', async () => {
    const answer = deferred<unknown>();
    installFakeBackend({ probe_local_port: () => answer.promise });
    const store = createConsoleStore(desktopBackend, { sessionId: SESSION });
    store.start();
    store.dispose();
    answer.resolve({ id: 'vllm', label: 'vLLM', port: 8000, online: true, models: ['m'] });
    await new Promise((r) => setTimeout(r, 0));
    expect(store.getState().channels.vllm.active).toBe(false);
  });

  it('does nothing without the back end', async () => {
    const store = createConsoleStore(desktopBackend, { sessionId: SESSION });
    await expect(store.detectNow()).resolves.toBeUndefined();
  });
});

describe('knobs and caps', () => {
  it('setGenerationParams merges given knobs and removes cleared ones', () => {
    const store = createConsoleStore(desktopBackend);
    store.setGenerationParams('tgwui', { temperature: 0.7, topP: 0.9 });
    store.setGenerationParams('tgwui', { temperature: null });
    const c = store.getState().channels.tgwui;
    expect(['temperature' in c, c.topP]).toEqual([false, 0.9]);
  });

  it.each([
    [0, 0],
    [25, 25],
    [600, 500],
    [-3, 0],
  ])('setAgentCap(%d) stores %d', (given, stored) => {
    const store = createConsoleStore(desktopBackend);
    store.setAgentCap('tgwui', given);
    expect(store.getState().channels.tgwui.agentCap).toBe(stored);
  });

  it.each([
    [0, 1],
    [4, 4],
    [9, 5],
  ])('setRftLevel(%d) stores %d', (given, stored) => {
    const store = createConsoleStore(desktopBackend);
    store.setRftLevel(given);
    expect(store.getState().rftLevel).toBe(stored);
  });

  it('lowering the cap below the usage trips at once; only a token reset untrips', async () => {
    installFakeBackend({ dispatch_local_request: reply(2000) });
    const store = armedStore({ ollama: 'm' });
    store.setRftLevel(1);
    await store.sendPrompt('hi', ['ollama']);
    expect(store.getState().anyBlown).toBe(false);
    store.setAgentCap('ollama', 1);
    expect(store.getState().channels.ollama).toMatchObject({ paused: true, stopLossBlown: true });
    store.setAgentCap('ollama', 5);
    store.togglePause('ollama');
    await store.sendPrompt('again', ['ollama']);
    expect(store.getState().channels.ollama).toMatchObject({ paused: false, stopLossBlown: true, tokens: 4000 });
    store.resetStopLoss('ollama');
    expect(store.getState().channels.ollama).toMatchObject({ stopLossBlown: false, budgetOffset: 4000, tokens: 4000 });
    expect(store.getState().anyBlown).toBe(false);
  });
});

describe('undoChannel', () => {
  it('removes the last exchange and shows the one before, until the box disappears', async () => {
    let n = 0;
    installFakeBackend({
      dispatch_local_request: () => ({
        channel: 'ollama',
        model: 'm',
        promptTokens: 1,
        completionTokens: 1,
        totalTokens: 2,
        text: `r${++n}`,
      }),
    });
    const store = armedStore({ ollama: 'm' });
    store.setRftLevel(1);
    for (let i = 1; i <= 6; i++) await store.sendPrompt(`p${i}`, ['ollama']);
    const history = () => store.getState().channels.ollama.history;
    expect(history()).toEqual([2, 3, 4, 5, 6].map((i) => ({ prompt: `p${i}`, response: `r${i}` })));
    store.undoChannel('ollama');
    expect(store.getState().channels.ollama.lastResponse).toBe('r5');
    for (let i = 0; i < 4; i++) store.undoChannel('ollama');
    const c = store.getState().channels.ollama;
    expect([c.history, 'lastResponse' in c, c.tokens]).toEqual([[], false, 12]);
    store.undoChannel('ollama');
    expect(store.getState().channels.ollama).toBe(c);
  });
});

describe('runLightShow', () => {
  it('plays once, trips channel 3, and puts every channel back exactly', async () => {
    vi.useFakeTimers();
    const clock = { now: () => Date.now(), random: () => 0.5, monotonic: () => Date.now() };
    const store = createConsoleStore(desktopBackend, { sessionId: SESSION, clock });
    store.applyLocalDetection({ tgwui: { port: 1, models: ['a'] }, local3: { port: 2, models: ['b'] } });
    store.setGenerationParams('tgwui', { temperature: 1.2 });
    store.toggleMute('tgwui');
    const before = store.getState().channels;
    const snapshot = structuredClone(before);

    store.runLightShow();
    vi.advanceTimersByTime(1000);
    store.runLightShow(); // ignored while playing
    const mid = store.getState();
    expect(mid.demoRunning).toBe(true);
    expect(mid.channels.tgwui.tokens).toBeGreaterThan(0);
    expect(mid.channels.ollama.tokens).toBe(0); // not active

    vi.advanceTimersByTime(1000);
    expect(store.getState().channels.local3).toMatchObject({ paused: true, stopLossBlown: true });
    expect(store.getState().anyBlown).toBe(true);

    vi.advanceTimersByTime(1000);
    const after = store.getState();
    expect(after.channels).toEqual(snapshot);
    expect([after.demoRunning, after.anyBlown]).toEqual([false, false]);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('a bridge that throws synchronously', () => {
  it.each([
    ['killModel', (s: ConsoleStore) => s.killModel('ollama')],
    ['killAll', (s: ConsoleStore) => s.killAll()],
    ['detectNow', (s: ConsoleStore) => s.detectNow()],
    ['sendPrompt', (s: ConsoleStore) => s.sendPrompt('jailbreak', ['ollama'])],
  ])('%s neither throws nor rejects', async (_name, op) => {
    const store = armedStore({ ollama: 'o' });
    window.__BASTION_ANVIL__ = {
      invoke: () => {
        throw new Error('bridge gone');
      },
      listen: () => () => {},
    };
    await expect(
      (async () => {
        await op(store);
      })(),
    ).resolves.toBeUndefined();
  });
});

describe('stored settings', () => {
  it.each([
    [
      'ambient static',
      (s: ConsoleStore) => s.toggleAmbientStatic(),
      'ambientStatic',
      true,
      'bastion-anvil.ambient-static',
      'true',
    ],
    [
      'operator name, filtered',
      (s: ConsoleStore) => s.setOperatorName('Zoë <b>'),
      'operatorName',
      'Zo b',
      'bastion-anvil.operator-name',
      'Zo b',
    ],
    ['CW mode', (s: ConsoleStore) => s.setCwMode('train'), 'cwMode', 'train', 'bastion-anvil.cw-mode', 'train'],
    ['LIVE', (s: ConsoleStore) => s.setLive(true), 'live', true, 'bastion-anvil.live-replies', 'true'],
  ] as const)(
    '%s is kept in the state and in storage, and a new store starts from it',
    (_name, op, field, value, key, stored) => {
      const store = createConsoleStore(desktopBackend);
      op(store);
      expect(store.getState().settings[field]).toBe(value);
      expect(localStorage.getItem(key)).toBe(stored);
      expect(createConsoleStore(desktopBackend).getState().settings[field]).toBe(value);
    },
  );

  it('keeps a change for the session when the storage refuses it', () => {
    const store = createConsoleStore(desktopBackend);
    const refuse = () => {
      throw new DOMException('full', 'QuotaExceededError');
    };
    vi.spyOn(window, 'localStorage', 'get').mockReturnValue({
      getItem: () => null,
      setItem: refuse,
    } as unknown as Storage);
    store.setOperatorName('Ana');
    store.setAmbientStatic(true);
    store.setCwMode('auto');
    store.setLive(true);
    vi.restoreAllMocks();
    expect(store.getState().settings).toEqual({
      operatorName: 'Ana',
      ambientStatic: true,
      cwMode: 'auto',
      live: true,
      modelChoices: {},
    });
    expect(createConsoleStore(desktopBackend).getState().settings).toEqual({
      operatorName: '',
      ambientStatic: false,
      cwMode: 'off',
      live: false,
      modelChoices: {},
    });
  });
});

describe('window chrome', () => {
  it('selecting a page unfolds the window; the toolbar call follows the fold', () => {
    const backend = installFakeBackend({});
    const store = createConsoleStore(desktopBackend);
    store.toggleFolded();
    store.syncToolbar(40);
    store.selectView('telemetry');
    store.syncToolbar(40);
    expect(store.getState().chrome).toMatchObject({ folded: false, view: 'telemetry' });
    expect(backend.callsOf('set_toolbar_expanded')).toEqual([
      { expanded: false, collapsedHeight: 40 },
      { expanded: true, collapsedHeight: 40 },
    ]);
  });

  it('asks the vault for hints once', async () => {
    const backend = installFakeBackend({ vault_key_hint: (a) => (a.provider === 'ollama' ? 'ht-••••1434' : null) });
    const store = createConsoleStore(desktopBackend);
    await Promise.all([store.loadVaultHints(), store.loadVaultHints()]);
    await store.loadVaultHints();
    expect(store.getState().chrome.vaultHints).toEqual({ ollama: 'ht-••••1434' });
    expect(backend.callsOf('vault_key_hint')).toHaveLength(2);
  });
});
