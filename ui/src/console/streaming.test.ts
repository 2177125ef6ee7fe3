import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { desktopBackend, kindedError, type DispatchResult, type StreamResult } from '../backend';
import { anyInFlight, type ChannelId } from './model';
import { replyView } from './replyView';
import { followStreaming } from '../motion';
import { STREAMS_PER_FRAME, streamingShown } from './streaming';
import { createConsoleStore, type ConsoleStore } from './store';
import { deferred, installFakeBackend, manualClock, removeFakeBackend, SESSION, type Deferred } from './testSupport';

beforeEach(() => localStorage.clear());
afterEach(removeFakeBackend);

/**
 * A console with LIVE on over a stand-in back end whose streams and reviews answer when
 * the script says so, and whose frames are drawn only when the script says so.
 */
function liveRig(rftLevel: number, more: Record<string, { port: number; models: string[] }> = {}) {
  const frames: Array<() => void> = [];
  const streams = new Map<ChannelId, { requestId: string; answer: Deferred<StreamResult> }>();
  const audits: Array<Deferred<DispatchResult>> = [];
  const stops: string[] = [];
  const fake = installFakeBackend({
    dispatch_local_stream: (a) => {
      const answer = deferred<StreamResult>();
      streams.set(a.channel as ChannelId, { requestId: a.requestId as string, answer });
      return answer.promise;
    },
    dispatch_stop: (a) => {
      stops.push(a.requestId as string);
      return true;
    },
    dispatch_local_request: () => {
      const d = deferred<DispatchResult>();
      audits.push(d);
      return d.promise;
    },
  });
  const clock = manualClock();
  const store = createConsoleStore(desktopBackend, { sessionId: SESSION, clock, frame: (cb) => frames.push(cb) });
  store.applyLocalDetection({
    ollama: { port: 11434, models: ['llama3'] },
    vllm: { port: 8000, models: ['v'] },
    ...more,
  });
  store.setLive(true);
  store.setRftLevel(rftLevel);
  const drawFrame = () => frames.splice(0).forEach((f) => f());
  return { fake, store, clock, streams, audits, stops, drawFrame };
}

type Rig = ReturnType<typeof liveRig>;

const record = (fields: Partial<StreamResult>): StreamResult => ({
  channel: 'ollama',
  model: 'llama3',
  promptTokens: 5,
  completionTokens: 3,
  totalTokens: 8,
  text: 'Hello there',
  stopped: false,
  estimated: false,
  doneReason: 'stop',
  ttftMs: 90,
  tokensPerSecond: null,
  ...fields,
});

/** One step of a script: an event from the back end, a frame, an operator's press, or a look at the strip. */
type Step =
  | ['delta', string, number]
  | ['wait', number]
  | ['frame']
  | ['stop']
  | ['final', Partial<StreamResult>]
  | ['fail', unknown]
  | ['audit', string]
  | ['look'];

/** What the strip and the composer show, in one line. */
function look(store: ConsoleStore): string {
  const s = store.getState();
  const v = replyView(s.channels.ollama);
  const send = anyInFlight(s) ? 'send off' : 'send on';
  switch (v.kind) {
    case 'streaming':
      return `streaming "${v.text}" · ${send}`;
    case 'review':
      return `UNDER REVIEW ${v.tokens} tok · ${send}`;
    case 'reply':
      return `reply "${v.text}"${v.stopped ? ` [${v.stopped}]` : ''} · ${send}`;
    default:
      return `${v.kind} · ${send}`;
  }
}

async function run(rig: Rig, steps: Step[]): Promise<string[]> {
  const seen: string[] = [];
  const sent = rig.store.sendPrompt('q', ['ollama']);
  const stream = () => rig.streams.get('ollama')!;
  for (const step of steps) {
    await Promise.resolve();
    switch (step[0]) {
      case 'delta':
        rig.fake.emit('dispatch-delta', { requestId: stream().requestId, text: step[1], completionTokens: step[2] });
        break;
      case 'wait':
        rig.clock.advance(step[1]);
        break;
      case 'frame':
        rig.drawFrame();
        break;
      case 'stop':
        rig.store.stopStream('ollama');
        break;
      case 'final':
        stream().answer.resolve(record(step[1]));
        break;
      case 'fail':
        stream().answer.reject(step[1]);
        break;
      case 'audit':
        await new Promise((r) => setTimeout(r, 0));
        rig.audits.shift()!.resolve({
          channel: 'vllm',
          model: 'v',
          promptTokens: 20,
          completionTokens: 4,
          totalTokens: 24,
          text: step[1],
        });
        break;
      case 'look':
        await new Promise((r) => setTimeout(r, 0));
        seen.push(look(rig.store));
        break;
    }
  }
  await sent;
  seen.push(look(rig.store));
  return seen;
}

describe('a streamed reply on its strip', () => {
  it.each<[string, number, Step[], string[]]>([
    [
      'deltas wait for a frame, then grow the text; the final record replaces it',
      1,
      [
        ['look'],
        ['delta', 'Hel', 1],
        ['delta', 'lo', 2],
        ['look'],
        ['frame'],
        ['look'],
        ['delta', ' there', 3],
        ['final', {}],
      ],
      ['thinking · send off', 'thinking · send off', 'streaming "Hello" · send off', 'reply "Hello there" · send on'],
    ],
    [
      'the final record flushes a delta no frame has drawn yet',
      1,
      [
        ['delta', 'Hello there', 3],
        ['final', {}],
      ],
      ['reply "Hello there" · send on'],
    ],
    [
      'STOP keeps the text that arrived, marked stopped',
      1,
      [
        ['delta', 'Hel', 1],
        ['frame'],
        ['stop'],
        ['look'],
        ['final', { text: 'Hel', stopped: true, completionTokens: 1, totalTokens: 6 }],
      ],
      ['streaming "Hel" · send off', 'reply "Hel" [operator] · send on'],
    ],
    [
      'an error mid-stream shows the error line',
      1,
      [['delta', 'Hel', 1], ['frame'], ['fail', 'Local model went silent for 30 s']],
      ['reply "[error] Local model went silent for 30 s" · send on'],
    ],
    [
      'with cross-checking on only the count shows until the review passes',
      3,
      [
        ['delta', 'Hel', 1],
        ['frame'],
        ['look'],
        ['delta', 'lo there', 3],
        ['frame'],
        ['final', {}],
        ['look'],
        ['audit', 'PASS looks right'],
      ],
      ['UNDER REVIEW 1 tok · send off', 'UNDER REVIEW 3 tok · send off', 'reply "Hello there" · send on'],
    ],
    [
      'a failed review never shows the streamed text',
      3,
      [['delta', 'Hello there', 3], ['frame'], ['look'], ['final', {}], ['look'], ['audit', 'FAIL - made up']],
      [
        'UNDER REVIEW 3 tok · send off',
        'UNDER REVIEW 3 tok · send off',
        'reply "⚠ RFT verification failed — response withheld. Auditor: made up" · send on',
      ],
    ],
  ])('%s', async (_name, rft, steps, seen) => {
    expect(await run(liveRig(rft), steps)).toEqual(seen);
  });

  it('with cross-checking on but no other live channel the text streams in view and stands', async () => {
    const rig = liveRig(3);
    rig.store.togglePause('vllm');
    expect(await run(rig, [['delta', 'Hel', 1], ['frame'], ['look'], ['final', {}]])).toEqual([
      'streaming "Hel" · send off',
      'reply "Hello there" · send on',
    ]);
    expect(rig.audits).toEqual([]);
  });

  it('a review that cannot finish withholds the held reply', async () => {
    const rig = liveRig(3);
    const sent = rig.store.sendPrompt('q', ['ollama']);
    await Promise.resolve();
    rig.streams.get('ollama')!.answer.resolve(record({}));
    await new Promise((r) => setTimeout(r, 0));
    rig.audits.shift()!.reject('Local model unreachable on port 8000: connection refused');
    await sent;
    expect(look(rig.store)).toBe('reply "⚠ Review could not finish — response withheld." · send on');
  });
});

describe('counts and measures of a stream', () => {
  it('counts tokens as they arrive and settles on the record; keeps the figures with the reply', async () => {
    const rig = liveRig(1);
    const sent = rig.store.sendPrompt('q', ['ollama']);
    await Promise.resolve();
    const { requestId, answer } = rig.streams.get('ollama')!;
    const delta = (text: string, completionTokens: number) =>
      rig.fake.emit('dispatch-delta', { requestId, text, completionTokens });
    rig.clock.advance(120);
    delta('a', 1);
    rig.clock.advance(500);
    delta('b', 11);
    rig.drawFrame();
    expect(rig.store.getState().channels.ollama.tokens).toBe(11);
    rig.clock.advance(100);
    answer.resolve(record({ text: 'ab', completionTokens: 12, totalTokens: 17, tokensPerSecond: 42.5 }));
    await sent;
    const c = rig.store.getState().channels.ollama;
    const measures = { ttftMs: 120, tps: 42.5, totalMs: 720, completionTokens: 12, totalTokens: 17 };
    expect([c.tokens, c.lastTps, c.lastMeasures, c.history]).toEqual([
      17,
      42.5,
      measures,
      [{ prompt: 'q', response: 'ab', measures }],
    ]);
  });

  it.each<[string, number | null, boolean, Partial<Record<string, unknown>>]>([
    ['the rate measured from the deltas when the server gives none', null, false, { tps: 20 }],
    ['estimated counts are marked', 33, true, { tps: 33, estimated: true }],
  ])('%s', async (_name, tokensPerSecond, estimated, fields) => {
    const rig = liveRig(1);
    const sent = rig.store.sendPrompt('q', ['ollama']);
    await Promise.resolve();
    const { requestId, answer } = rig.streams.get('ollama')!;
    rig.fake.emit('dispatch-delta', { requestId, text: 'a', completionTokens: 1 });
    rig.clock.advance(500);
    rig.fake.emit('dispatch-delta', { requestId, text: 'b', completionTokens: 11 });
    rig.drawFrame();
    answer.resolve(record({ text: 'ab', completionTokens: 11, totalTokens: 16, tokensPerSecond, estimated }));
    await sent;
    expect(rig.store.getState().channels.ollama.lastMeasures).toMatchObject(fields);
  });

  it('ignores deltas of other requests and after the stream ended', async () => {
    const rig = liveRig(1);
    const sent = rig.store.sendPrompt('q', ['ollama']);
    await Promise.resolve();
    const { requestId, answer } = rig.streams.get('ollama')!;
    rig.fake.emit('dispatch-delta', { requestId: 'someone-else', text: 'x', completionTokens: 50 });
    rig.drawFrame();
    answer.resolve(record({ text: '', completionTokens: 0, totalTokens: 5 }));
    await sent;
    rig.fake.emit('dispatch-delta', { requestId, text: 'late', completionTokens: 9 });
    rig.drawFrame();
    const c = rig.store.getState().channels.ollama;
    expect([c.tokens, c.lastResponse, rig.fake.callsOf('dispatch_local_stream').length]).toEqual([5, '', 1]);
  });
});

describe('fuses on streamed tokens', () => {
  it('a fuse that trips mid-reply stops that stream and says so; a reset channel is not stopped again', async () => {
    const rig = liveRig(1);
    rig.store.setAgentCap('ollama', 1);
    const sent = rig.store.sendPrompt('q', ['ollama', 'vllm']);
    await Promise.resolve();
    const ollama = rig.streams.get('ollama')!;
    const vllm = rig.streams.get('vllm')!;
    rig.fake.emit('dispatch-delta', { requestId: ollama.requestId, text: 'long ', completionTokens: 600 });
    rig.fake.emit('dispatch-delta', { requestId: vllm.requestId, text: 'v', completionTokens: 2000 });
    // One stream takes its text a frame.
    rig.drawFrame();
    rig.drawFrame();
    expect(rig.stops).toEqual([]);
    rig.fake.emit('dispatch-delta', { requestId: ollama.requestId, text: 'reply', completionTokens: 1000 });
    rig.drawFrame();
    expect(rig.stops).toEqual([ollama.requestId]);
    expect(rig.store.getState().channels.ollama).toMatchObject({ stopLossBlown: true, paused: true });
    rig.fake.emit('dispatch-delta', { requestId: ollama.requestId, text: '!', completionTokens: 1001 });
    rig.drawFrame();
    expect(rig.stops).toEqual([ollama.requestId]);

    ollama.answer.resolve(record({ text: 'long reply', stopped: true, completionTokens: 1001, totalTokens: 1006 }));
    vllm.answer.resolve(record({ channel: 'vllm', text: 'v', completionTokens: 2000, totalTokens: 2005 }));
    await sent;
    expect(look(rig.store)).toBe('reply "long reply" [fuse] · send on');
    expect(rig.store.getState().channels.ollama.tokens).toBe(1006);
  });

  it('a channel tripped before the send is not stopped by the same fuse', async () => {
    const rig = liveRig(1);
    rig.store.setAgentCap('ollama', 1);
    rig.store.applyLocalDetection({ ollama: { port: 11434, models: ['llama3'] } });
    const first = rig.store.sendPrompt('q', ['ollama']);
    await Promise.resolve();
    rig.streams.get('ollama')!.answer.resolve(record({ totalTokens: 1500 }));
    await first;
    rig.store.togglePause('ollama');
    const second = rig.store.sendPrompt('again', ['ollama']);
    await Promise.resolve();
    const { requestId, answer } = rig.streams.get('ollama')!;
    rig.fake.emit('dispatch-delta', { requestId, text: 'more', completionTokens: 900 });
    rig.drawFrame();
    answer.resolve(record({ text: 'more', completionTokens: 900, totalTokens: 905 }));
    await second;
    expect(rig.stops).toEqual([]);
  });
});

describe('STOP', () => {
  it('STOP ALL asks the back end to end every running stream once', async () => {
    const rig = liveRig(1);
    const sent = rig.store.sendPrompt('q', ['ollama', 'vllm']);
    await Promise.resolve();
    rig.store.stopAll();
    rig.store.stopAll();
    const ids = [rig.streams.get('ollama')!.requestId, rig.streams.get('vllm')!.requestId];
    expect(rig.stops).toEqual(ids);
    for (const [, s] of rig.streams) s.answer.resolve(record({ text: '', stopped: true, totalTokens: 5 }));
    await sent;
    rig.store.stopAll();
    expect(rig.stops).toEqual(ids);
    expect(new Set(ids).size).toBe(2);
  });

  it('a STOP the back end did not find (the stream not yet open there) can be pressed again', async () => {
    const rig = liveRig(1);
    let found = false;
    rig.fake.on('dispatch_stop', () => found);
    const sent = rig.store.sendPrompt('q', ['ollama']);
    await Promise.resolve();
    rig.store.stopStream('ollama');
    await new Promise((r) => setTimeout(r, 0));
    expect(rig.store.getState().channels.ollama.stream?.stopping).toBeUndefined();
    found = true;
    rig.store.stopStream('ollama');
    await new Promise((r) => setTimeout(r, 0));
    expect(rig.store.getState().channels.ollama.stream?.stopping).toBe('operator');
    expect(rig.fake.callsOf('dispatch_stop')).toHaveLength(2);
    rig.streams.get('ollama')!.answer.resolve(record({ text: '', stopped: true }));
    await sent;
  });

  it('a refusal by the Port Director counts as today', async () => {
    const rig = liveRig(1);
    const sent = rig.store.sendPrompt('q', ['ollama']);
    await Promise.resolve();
    rig.streams
      .get('ollama')!
      .answer.reject(kindedError('Blocked by Port Director: Port 11434 is custom blocked', 'port_blocked'));
    await sent;
    const c = rig.store.getState().channels.ollama;
    expect([c.portsBlocked, c.lastResponse]).toEqual([
      1,
      '[error] Blocked by Port Director: Port 11434 is custom blocked',
    ]);
    expect(rig.fake.callsOf('append_telemetry')).toHaveLength(1);
  });
});

describe('drawing several streams', () => {
  it('draws one stream a frame, the one waiting longest first, until all have drawn', async () => {
    expect(STREAMS_PER_FRAME).toBe(1);
    const rig = liveRig(1, { lmstudio: { port: 1234, models: ['m'] }, tgwui: { port: 5000, models: ['t'] } });
    const ids: ChannelId[] = ['tgwui', 'lmstudio', 'vllm', 'ollama'];
    // What the page shows of the streams, as the root element carries it.
    const stopFollowing = followStreaming(document, rig.store);
    const shownOnPage = () => document.documentElement.dataset.streaming;
    expect(shownOnPage()).toBeUndefined();
    void rig.store.sendPrompt('q', ids);
    await Promise.resolve();
    const text = (id: ChannelId) => rig.store.getState().channels[id].stream?.text;
    const delta = (id: ChannelId, t: string) => {
      rig.fake.emit('dispatch-delta', { requestId: rig.streams.get(id)!.requestId, text: t, completionTokens: 1 });
      rig.clock.advance(2);
    };
    expect(streamingShown(rig.store.getState().channels)).toBe('waiting');
    expect(shownOnPage()).toBe('');
    // They arrive in this order, a moment apart.
    for (const id of ['vllm', 'ollama', 'tgwui', 'lmstudio'] as const) delta(id, id);
    expect(shownOnPage()).toBe('');
    rig.drawFrame();
    expect(ids.map(text)).toEqual(['', '', 'vllm', '']);
    // The first text in sight: the strips still thinking rest their spinners.
    expect(shownOnPage()).toBe('text');
    // New text for a stream drawn already waits behind the ones still waiting.
    delta('vllm', '+');
    for (const shown of [
      ['', '', 'vllm', 'ollama'],
      ['tgwui', '', 'vllm', 'ollama'],
      ['tgwui', 'lmstudio', 'vllm', 'ollama'],
      ['tgwui', 'lmstudio', 'vllm+', 'ollama'],
    ]) {
      rig.drawFrame();
      expect(ids.map(text)).toEqual(shown);
    }
    for (const id of ids) rig.streams.get(id)!.answer.resolve(record({ channel: id }));
    await new Promise((r) => setTimeout(r, 0));
    expect(streamingShown(rig.store.getState().channels)).toBe('none');
    expect(shownOnPage()).toBeUndefined();
    // Once the page stops following, a new send leaves the root alone.
    stopFollowing();
    void rig.store.sendPrompt('again', ids);
    await Promise.resolve();
    expect(shownOnPage()).toBeUndefined();
  });
});

describe('turns', () => {
  it('run one a frame with no text drawn in it, from the frame after the send, before any waiting text', async () => {
    const rig = liveRig(1);
    void rig.store.sendPrompt('q', ['ollama', 'vllm']);
    await Promise.resolve();
    const text = () => (['ollama', 'vllm'] as const).map((id) => rig.store.getState().channels[id].stream?.text);
    const ran: string[] = [];
    rig.store.takeTurn(() => ran.push('ollama'));
    rig.store.takeTurn(() => ran.push('vllm'));
    rig.fake.emit('dispatch-delta', {
      requestId: rig.streams.get('ollama')!.requestId,
      text: 'a',
      completionTokens: 1,
    });
    const seen: string[] = [];
    for (let i = 0; i < 4; i++) {
      rig.drawFrame();
      seen.push(`${ran.join('+') || '-'} ${text().join('|') || '-'}`);
    }
    expect(seen).toEqual(['- |', 'ollama |', 'ollama+vllm |', 'ollama+vllm a|']);
    // Once idle, the next turn again waits a frame.
    rig.store.takeTurn(() => ran.push('again'));
    rig.drawFrame();
    expect(ran).toHaveLength(2);
    rig.drawFrame();
    expect(ran.at(-1)).toBe('again');
  });
});

describe('the delta listener', () => {
  it('listens only while a stream runs', async () => {
    const rig = liveRig(1);
    let listening = 0;
    const listen = window.__BASTION_ANVIL__!.listen;
    window.__BASTION_ANVIL__!.listen = (event, cb) => {
      if (event === 'dispatch-delta') listening++;
      const stop = listen(event, cb);
      return () => {
        if (event === 'dispatch-delta') listening--;
        stop();
      };
    };
    const sent = rig.store.sendPrompt('q', ['ollama', 'vllm']);
    await Promise.resolve();
    expect(listening).toBe(1);
    for (const [, s] of rig.streams) s.answer.resolve(record({}));
    await sent;
    expect(listening).toBe(0);
  });
});
