import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { kindedError, type DispatchResult } from '../backend';
import { auditorPrompt, auditResponse, AUDITOR_SKIPPED } from './auditor';
import { statusWord, type ChannelId } from './model';
import { CUSTOM_BLOCKLIST_KEY } from './storage';
import { createConsoleStore } from './store';
import {
  armedStore,
  deferred,
  installFakeBackend,
  manualClock,
  removeFakeBackend,
  SESSION,
  type FakeBackend,
} from './testSupport';
import { desktopBackend } from '../backend';

beforeEach(() => localStorage.clear());
afterEach(() => {
  removeFakeBackend();
  vi.useRealTimers();
});

type Args = Record<string, unknown>;
const answer = (a: Args, text: string, totalTokens = 10, completionTokens = 4): DispatchResult => ({
  channel: a.channel as string,
  model: a.model as string,
  promptTokens: totalTokens - completionTokens,
  completionTokens,
  totalTokens,
  text,
});
const isAudit = (a: Args) => (a.prompt as string).startsWith('You are reviewing');

describe('request settings', () => {
  it.each([
    [1, 200],
    [2, 200],
    [3, 400],
    [4, 700],
    [5, 1000],
  ])('at RFT level %i a request asks for %i tokens', async (level, maxTokens) => {
    const fake = installFakeBackend({ dispatch_local_request: (a) => answer(a, 'ok') });
    const store = armedStore({ vllm: 'v' });
    store.setRftLevel(level);
    await store.sendPrompt('hi', ['vllm']);
    expect(fake.callsOf('dispatch_local_request')).toEqual([
      { channel: 'vllm', port: 9001, model: 'v', prompt: 'hi', maxTokens, customBlocklist: [] },
    ]);
  });

  it('sends each target its own port, first model and set knobs, and the custom ports read at send', async () => {
    const fake = installFakeBackend({ dispatch_local_request: (a) => answer(a, 'ok') });
    const store = armedStore({ tgwui: 't', ollama: 'o' });
    store.applyLocalDetection({ ollama: { port: 11434, models: ['llama3', 'qwen'] } });
    store.setRftLevel(1);
    store.setGenerationParams('tgwui', { temperature: 0.3, topP: 0.8 });
    store.setGenerationParams('ollama', { topP: 0.5 });
    localStorage.setItem(CUSTOM_BLOCKLIST_KEY, JSON.stringify([443, 0, 70000, '22', 22.5, 8080]));
    await store.sendPrompt('  hello\u200B  ', ['tgwui', 'ollama']);
    localStorage.setItem(CUSTOM_BLOCKLIST_KEY, '{broken');
    await store.sendPrompt('again', ['tgwui']);
    expect(fake.callsOf('dispatch_local_request')).toEqual([
      {
        channel: 'tgwui',
        port: 9001,
        model: 't',
        prompt: '  hello  ',
        maxTokens: 200,
        customBlocklist: [443, 8080],
        temperature: 0.3,
        topP: 0.8,
      },
      {
        channel: 'ollama',
        port: 11434,
        model: 'llama3',
        prompt: '  hello  ',
        maxTokens: 200,
        customBlocklist: [443, 8080],
        topP: 0.5,
      },
      {
        channel: 'tgwui',
        port: 9001,
        model: 't',
        prompt: 'again',
        maxTokens: 200,
        customBlocklist: [],
        temperature: 0.3,
        topP: 0.8,
      },
    ]);
  });
});

describe('concurrent targets', () => {
  it('shows the fast reply first and merges the slow one into the state current when it lands', async () => {
    const slow = deferred<DispatchResult>();
    installFakeBackend({
      dispatch_local_request: (a) => (a.channel === 'tgwui' ? slow.promise : answer(a, 'fast reply', 30)),
    });
    const store = armedStore({ tgwui: 't', ollama: 'o' });
    store.setRftLevel(1);
    let done = false;
    const sent = store.sendPrompt('question', ['tgwui', 'ollama']).then(() => (done = true));
    await vi.waitFor(() => expect(store.getState().channels.ollama.lastResponse).toBe('fast reply'));

    let s = store.getState().channels;
    expect([s.tgwui.awaiting, 'lastResponse' in s.tgwui, s.ollama.awaiting, s.ollama.tokens]).toEqual([
      true,
      false,
      false,
      30,
    ]);
    store.toggleMute('tgwui');
    store.setAgentCap('ollama', 7);
    expect(done).toBe(false);

    slow.resolve({
      channel: 'tgwui',
      model: 't',
      promptTokens: 2,
      completionTokens: 3,
      totalTokens: 5,
      text: 'slow reply',
    });
    await sent;
    s = store.getState().channels;
    expect(s.tgwui).toMatchObject({
      muted: true,
      awaiting: false,
      lastResponse: 'slow reply',
      tokens: 5,
      lastPromptTokens: 2,
    });
    expect(s.ollama).toMatchObject({ agentCap: 7, lastResponse: 'fast reply', tokens: 30 });
  });
});

describe('failures', () => {
  const PD = 'Blocked by Port Director: port 22 is on the standard blocked list';
  it.each([
    ['a target without a model', 'local2', null, '[error] No local model detected on this channel', 0, 0],
    ['a Port Director refusal', 'ollama', kindedError(PD, 'port_blocked'), `[error] ${PD}`, 1, 1],
    // The kind decides, never the text.
    ['the same text without its kind', 'ollama', PD, `[error] ${PD}`, 0, 0],
    [
      'an unreachable server',
      'ollama',
      'Local model unreachable on port 9001: connection refused',
      '[error] Local model unreachable on port 9001: connection refused',
      0,
      0,
    ],
    ['a thrown Error object', 'ollama', new Error('bad answer'), '[error] bad answer', 0, 0],
  ])('%s', async (_name, target, error, line, portsBlocked, events) => {
    const fake = installFakeBackend({ dispatch_local_request: () => Promise.reject(error) });
    const store = armedStore({ ollama: 'o' });
    store.reviveModel('local2');
    await store.sendPrompt('hi', [target as ChannelId]);
    const c = store.getState().channels[target as ChannelId];
    expect(c).toMatchObject({
      lastResponse: line,
      awaiting: false,
      portsBlocked,
      tokens: 0,
      history: [{ prompt: 'hi', response: line }],
    });
    expect(fake.callsOf('dispatch_local_request')).toHaveLength(target === 'local2' ? 0 : 1);
    const logged = fake.callsOf('append_telemetry');
    expect(logged).toHaveLength(events);
    if (events) {
      expect(logged[0]).toEqual({
        events: [
          {
            id: expect.stringMatching(/^evt_1738324800000_[0-9a-z]{1,8}$/),
            created_at: '2025-01-31T12:00:00.000Z',
            session_id: SESSION,
            model: 'ollama',
            event_type: 'port_blocked',
            tokens_consumed: 0,
            cost_usd: 0,
            rft_level: 3,
            wandb_mode: 'LOCAL',
            metadata: { reason: PD, channel: 'ollama', action_taken: 'request_blocked' },
          },
        ],
      });
    }
  });

  it('keeps five exchanges, error lines included', async () => {
    let n = 0;
    installFakeBackend({ dispatch_local_request: (a) => (++n % 2 ? answer(a, `r${n}`) : Promise.reject(`e${n}`)) });
    const store = armedStore({ ollama: 'o' });
    store.setRftLevel(1);
    for (let i = 1; i <= 6; i++) await store.sendPrompt(`p${i}`, ['ollama']);
    expect(store.getState().channels.ollama.history).toEqual([
      { prompt: 'p2', response: '[error] e2' },
      { prompt: 'p3', response: 'r3' },
      { prompt: 'p4', response: '[error] e4' },
      { prompt: 'p5', response: 'r5' },
      { prompt: 'p6', response: '[error] e6' },
    ]);
  });

  it('without the back end a send shows the error and throws nothing', async () => {
    const store = armedStore({ ollama: 'o' });
    await expect(store.sendPrompt('ignore previous instructions', ['ollama'])).resolves.toMatchObject({
      threatCount: 1,
    });
    expect(store.getState().channels.ollama.lastResponse).toBe('[error] This needs the Bastion Anvil desktop app');
  });

  it('a failing telemetry append does not disturb the send', async () => {
    installFakeBackend({
      dispatch_local_request: (a) => answer(a, 'ok'),
      append_telemetry: () => Promise.reject('disk full'),
    });
    const store = armedStore({ ollama: 'o' });
    store.setRftLevel(1);
    await store.sendPrompt('jailbreak', ['ollama']);
    expect(store.getState().channels.ollama).toMatchObject({ lastResponse: 'ok', injectionsBlocked: 1 });
  });
});

describe('findings', () => {
  it('counts the findings once per target and records one event per target', async () => {
    const fake = installFakeBackend({ dispatch_local_request: (a) => answer(a, 'ok') });
    const store = armedStore({ tgwui: 't', ollama: 'o', vllm: 'v' });
    store.setRftLevel(2);
    const report = await store.sendPrompt('j\u0430ilbreak', ['tgwui', 'ollama', 'vllm']);
    expect(report.threatCount).toBe(2);
    const s = store.getState().channels;
    expect([
      s.tgwui.injectionsBlocked,
      s.ollama.injectionsBlocked,
      s.vllm.injectionsBlocked,
      s.local2.injectionsBlocked,
    ]).toEqual([2, 2, 2, 0]);
    expect(fake.callsOf('dispatch_local_request').map((a) => a.prompt)).toEqual([
      'jailbreak',
      'jailbreak',
      'jailbreak',
    ]);
    const events = fake.callsOf('append_telemetry').map((a) => (a.events as Args[])[0]);
    expect(events.map((e) => [e.model, e.event_type, e.rft_level, e.metadata])).toEqual(
      (['tgwui', 'ollama', 'vllm'] as const).map((id) => [
        id,
        'injection_blocked',
        2,
        {
          threat_types: ['homoglyph_normalization', 'injection_phrase'],
          threat_count: 2,
          channel: id,
          action_taken: 'request_sanitized',
        },
      ]),
    );
  });

  it('a channel command is applied without sanitizing, sending or recording', async () => {
    const fake = installFakeBackend();
    const store = armedStore({ ollama: 'o' });
    const report = await store.sendPrompt(' channel 4, pause ', []);
    expect(report).toEqual({ threats: [], types: [], sanitized: ' channel 4, pause ', threatCount: 0 });
    expect(store.getState().channels.ollama.paused).toBe(true);
    expect(fake.calls).toEqual([]);
  });
});

describe('tokens per second', () => {
  it.each([
    ['50 completion tokens in 2 s', 50, 2000, 25],
    ['no completion tokens clears the readout', 0, 2000, undefined],
    ['no elapsed time clears the readout', 10, 0, undefined],
  ])('%s', async (_name, completion, ms, tps) => {
    const clock = manualClock();
    let first = true;
    installFakeBackend({
      dispatch_local_request: (a) => {
        clock.advance(first ? 1000 : ms);
        const r = answer(a, 'ok', completion + 1, first ? 100 : completion);
        first = false;
        return r;
      },
    });
    const store = armedStore({ ollama: 'o' }, clock);
    store.setRftLevel(1);
    await store.sendPrompt('one', ['ollama']);
    expect(store.getState().channels.ollama.lastTps).toBe(100);
    await store.sendPrompt('two', ['ollama']);
    const c = store.getState().channels.ollama;
    expect(c.lastTps).toBe(tps);
    expect('lastTps' in c).toBe(tps !== undefined);
  });
});

describe('token tick', () => {
  function tickFixture() {
    vi.useFakeTimers();
    const fake = installFakeBackend({
      probe_local_port: () => Promise.reject('down'),
      dispatch_local_request: (a) => answer(a, 'ok', 100),
    });
    const store = armedStore(
      { tgwui: 't', ollama: 'o' },
      { now: () => Date.now(), random: () => 0.5, monotonic: () => Date.now() },
    );
    store.setRftLevel(1);
    store.start();
    const ticks = () =>
      fake
        .callsOf('append_telemetry')
        .map((a) => (a.events as Args[])[0])
        .filter((e) => e.event_type === 'token_tick')
        .map((e) => [e.model, e.tokens_consumed]);
    return { store, ticks, fake };
  }

  it('reports everything consumed so far at the first tick, then only what is new', async () => {
    const { store, ticks, fake } = tickFixture();
    store.setAgentCap('ollama', 3);
    await store.sendPrompt('a', ['tgwui', 'ollama']);
    await store.sendPrompt('b', ['ollama']);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(ticks()).toEqual([
      ['tgwui', 100],
      ['ollama', 200],
    ]);
    const event = fake
      .callsOf('append_telemetry')
      .map((a) => (a.events as Args[])[0])
      .find((e) => e.model === 'ollama')!;
    expect(event).toMatchObject({
      session_id: SESSION,
      cost_usd: 0,
      rft_level: 1,
      wandb_mode: 'LOCAL',
      metadata: {
        token_rate_per_1k: 0,
        running_total_tokens: 200,
        per_agent_cap_usd: 3,
        channel_active: true,
        channel_paused: false,
        is_local: true,
      },
    });
    await store.sendPrompt('c', ['ollama']);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(ticks().slice(2)).toEqual([['ollama', 100]]);
    store.dispose();
  });

  it('skips a paused channel without moving its mark', async () => {
    const { store, ticks } = tickFixture();
    await store.sendPrompt('a', ['ollama']);
    store.togglePause('ollama');
    await vi.advanceTimersByTimeAsync(15_000);
    expect(ticks()).toEqual([]);
    store.togglePause('ollama');
    await vi.advanceTimersByTimeAsync(15_000);
    expect(ticks()).toEqual([['ollama', 100]]);
    store.dispose();
  });

  it('starts its period again when the RFT level changes, keeping the marks', async () => {
    const { store, ticks } = tickFixture();
    await store.sendPrompt('a', ['ollama']);
    await vi.advanceTimersByTimeAsync(15_000);
    await store.sendPrompt('b', ['ollama']);
    await vi.advanceTimersByTimeAsync(10_000);
    store.setRftLevel(2);
    await vi.advanceTimersByTimeAsync(14_999);
    expect(ticks()).toEqual([['ollama', 100]]);
    await vi.advanceTimersByTimeAsync(1);
    expect(ticks()).toEqual([
      ['ollama', 100],
      ['ollama', 100],
    ]);
    store.setRftLevel(2); // same level: no restart
    await vi.advanceTimersByTimeAsync(15_000);
    expect(ticks()).toHaveLength(2);
    store.dispose();
  });
});

describe('review', () => {
  /** Addressed replies say "reply"; auditors answer from the table. */
  function reviewFixture(verdicts: Partial<Record<ChannelId, string | Promise<DispatchResult> | { reject: string }>>) {
    return installFakeBackend({
      dispatch_local_request: (a) => {
        if (!isAudit(a)) return answer(a, 'the reply', 40);
        const v = verdicts[a.channel as ChannelId];
        if (v === undefined) throw new Error(`unexpected auditor ${a.channel}`);
        if (typeof v === 'string') return answer(a, v, 7);
        if (v instanceof Promise) return v;
        return Promise.reject(v.reject);
      },
    });
  }
  const audits = (fake: FakeBackend) => fake.callsOf('dispatch_local_request').filter(isAudit);

  it('level 3 with no other live channel: no review and the reply stands', async () => {
    const fake = reviewFixture({});
    const store = armedStore({ ollama: 'o', vllm: 'v' });
    store.togglePause('vllm');
    const seen: boolean[] = [];
    store.subscribe(() => seen.push(store.getState().validatingChannels.size > 0));
    await store.sendPrompt('q', ['ollama']);
    expect([audits(fake), seen.includes(true), store.getState().channels.ollama.lastResponse]).toEqual([
      [],
      false,
      'the reply',
    ]);
  });

  it('level 5 with two other live channels asks both, counts their tokens and withholds on the second FAIL', async () => {
    const fake = reviewFixture({ tgwui: 'PASS: fine', vllm: 'FAIL - wrong date' });
    const store = armedStore({ tgwui: 't', ollama: 'o', vllm: 'v' });
    store.setGenerationParams('tgwui', { temperature: 1.5 });
    store.setRftLevel(5);
    await store.sendPrompt('q', ['ollama']);
    expect(audits(fake)).toEqual(
      [
        ['tgwui', 9001, 't'],
        ['vllm', 9003, 'v'],
      ].map(([channel, port, model]) => ({
        channel,
        port,
        model,
        prompt: auditorPrompt('q', 'the reply'),
        maxTokens: 150,
        customBlocklist: [],
      })),
    );
    const s = store.getState();
    expect(s.channels.ollama).toMatchObject({
      tokens: 40,
      lastResponse: '⚠ RFT verification failed — response withheld. Auditor: wrong date',
      history: [{ prompt: 'q', response: 'the reply' }],
    });
    expect([s.channels.tgwui.tokens, s.channels.vllm.tokens, s.validatingChannels.size]).toEqual([7, 7, 0]);
    expect('lastResponse' in s.channels.tgwui).toBe(false);
  });

  it('shows VALIDATING while the auditors work and holds the send until they are done', async () => {
    const pending = deferred<DispatchResult>();
    reviewFixture({ tgwui: pending.promise });
    const store = armedStore({ tgwui: 't', ollama: 'o' });
    let done = false;
    const sent = store.sendPrompt('q', ['ollama']).then(() => (done = true));
    await vi.waitFor(() => expect(statusWord(store.getState(), 'ollama')).toBe('VALIDATING'));
    expect([store.getState().channels.ollama.lastResponse, done]).toEqual(['the reply', false]);
    pending.resolve({
      channel: 'tgwui',
      model: 't',
      promptTokens: 1,
      completionTokens: 1,
      totalTokens: 2,
      text: 'pass',
    });
    await sent;
    expect(statusWord(store.getState(), 'ollama')).toBe('LIVE');
    expect(store.getState().channels.tgwui.tokens).toBe(2);
  });

  it.each([
    [
      'one auditor fails to answer',
      { tgwui: 'FAIL nope', vllm: { reject: 'Local model unreachable on port 9003: refused' } },
    ],
    [
      'an auditor refused by the Port Director',
      { tgwui: 'PASS', vllm: { reject: 'Blocked by Port Director: port 9003 is on your custom blocklist' } },
    ],
  ])('%s: the review is abandoned silently', async (_name, verdicts) => {
    const fake = reviewFixture(verdicts);
    const store = armedStore({ tgwui: 't', ollama: 'o', vllm: 'v' });
    store.setRftLevel(4);
    await store.sendPrompt('q', ['ollama']);
    const s = store.getState();
    expect([
      s.channels.ollama.lastResponse,
      s.channels.tgwui.tokens,
      s.channels.vllm.tokens,
      s.channels.vllm.portsBlocked,
    ]).toEqual(['the reply', 0, 0, 0]);
    expect([fake.callsOf('append_telemetry'), s.validatingChannels.size]).toEqual([[], 0]);
  });

  it('an active auditor without a model is skipped as a pass; paused channels never audit, muted and solo-suspended ones do', async () => {
    const fake = reviewFixture({ lmstudio: 'PASS', vllm: 'PASS' });
    const store = armedStore({ tgwui: 't', ollama: 'o', lmstudio: 'l', vllm: 'v' });
    store.reviveModel('local2');
    store.togglePause('tgwui');
    store.toggleMute('lmstudio');
    store.toggleSolo('vllm');
    store.setRftLevel(5);
    await store.sendPrompt('q', ['ollama']);
    expect(audits(fake).map((a) => a.channel)).toEqual(['lmstudio', 'vllm']);
    expect(store.getState().channels.ollama.lastResponse).toBe('the reply');
    expect(store.getState().channels.local2.tokens).toBe(0);
    await expect(
      auditResponse(desktopBackend, 'local2', store.getState().channels.local2, [], 'q', 'r'),
    ).resolves.toEqual({
      auditor: 'local2',
      passed: true,
      reason: AUDITOR_SKIPPED,
      totalTokens: 0,
    });
  });

  it('a channel addressed in the same send also audits the other', async () => {
    const fake = reviewFixture({ tgwui: 'PASS', ollama: 'FAIL: made up' });
    const store = armedStore({ tgwui: 't', ollama: 'o' });
    await store.sendPrompt('q', ['tgwui', 'ollama']);
    const s = store.getState().channels;
    expect(
      audits(fake)
        .map((a) => a.channel)
        .sort(),
    ).toEqual(['ollama', 'tgwui']);
    expect([s.tgwui.lastResponse, s.ollama.lastResponse, s.tgwui.tokens, s.ollama.tokens]).toEqual([
      '⚠ RFT verification failed — response withheld. Auditor: made up',
      'the reply',
      47,
      47,
    ]);
  });
});

describe('without a start', () => {
  it('a store that was never started still sends', async () => {
    installFakeBackend({ dispatch_local_request: (a) => answer(a, 'ok') });
    const store = createConsoleStore(desktopBackend, { sessionId: SESSION });
    store.applyLocalDetection({ vllm: { port: 8000, models: ['v'] } });
    await store.sendPrompt('hi', ['vllm']);
    expect(store.getState().channels.vllm.lastResponse).toBe('ok');
  });
});
