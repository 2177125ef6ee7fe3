import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ChannelState } from '../console/model';
import { createConsoleStore, type ConsoleStore } from '../console/store';
import { installFakeBackend, removeFakeBackend, SESSION, stateWith, streamingConsole } from '../console/testSupport';
import { ChannelStrip, STREAM_FIGURE_MS, STREAM_RUN_CHARS, streamRunCuts, stripFrame } from './ChannelStrip';
import { desktopBackend } from '../backend';
import { useConsoleState } from './useConsole';

afterEach(() => {
  cleanup();
  removeFakeBackend();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const ARMED: Partial<ChannelState> = { active: true, localPort: 11434, localModels: ['llama3:8b'] };

function renderStrip(fields: Partial<ChannelState>, validating = false) {
  const store = createConsoleStore(desktopBackend, { sessionId: SESSION });
  const state = stateWith({ ollama: fields }, validating ? { validatingChannels: new Set(['ollama']) } : {});
  render(<ChannelStrip id="ollama" state={state} store={store} />);
  return { store, strip: screen.getByTestId('strip-ollama') };
}

describe('ChannelStrip status and frame', () => {
  it.each([
    ['halted', { active: false }, false, 'HALTED', 'halted'],
    ['tripped while halted', { active: false, stopLossBlown: true }, false, 'HALTED', 'tripped'],
    ['tripped', { ...ARMED, paused: true, globalBlown: true }, false, 'FUSE TRIPPED', 'tripped'],
    ['muted', { ...ARMED, muted: true }, false, 'MUTED · LIVE', 'armed'],
    ['paused', { ...ARMED, paused: true }, false, 'PAUSED', 'paused'],
    ['validating', ARMED, true, 'VALIDATING', 'armed'],
    ['live', ARMED, false, 'LIVE', 'armed'],
    ['revived without a model', { active: true, localModels: undefined }, false, 'NO MODEL', 'unarmed'],
  ])('%s', (_name, fields, validating, word, frame) => {
    const { strip } = renderStrip(fields, validating);
    expect(strip.querySelector('[data-status]')?.textContent).toBe(word);
    expect(strip.className).toBe(`strip strip--${frame}`);
  });

  it('dims a solo-suspended channel', () => {
    const state = stateWith({ ollama: ARMED, vllm: { ...ARMED, soloed: true } });
    expect(stripFrame(state, 'ollama')).toBe('suspended');
    expect(stripFrame(state, 'vllm')).toBe('armed');
  });
});

describe('ChannelStrip response box', () => {
  it.each([
    [
      'a muted channel in flight hides its output',
      { ...ARMED, muted: true, awaiting: true },
      'OUTPUT HIDDENSTILL RUNNING',
    ],
    ['in flight', { ...ARMED, awaiting: true }, 'THINKING…'],
    ['a reply', { ...ARMED, lastResponse: 'Paris.' }, 'Paris.'],
    [
      'an error line',
      { ...ARMED, lastResponse: '[error] No local model detected on this channel' },
      '[error] No local model detected on this channel',
    ],
  ])('%s', (_name, fields, shown) => {
    renderStrip(fields);
    expect(screen.getByTestId('reply-ollama').textContent).toBe(shown);
  });

  it('has no box before the first send', () => {
    renderStrip(ARMED);
    expect(screen.queryByTestId('reply-ollama')).toBeNull();
  });
});

describe('ChannelStrip readouts', () => {
  it('shows the first of three models with +2 and lists them all in the tooltip', () => {
    renderStrip({ ...ARMED, localModels: ['qwen2.5:7b', 'llama3:8b', 'phi3'] });
    const model = screen.getByTestId('model-ollama');
    expect(model.textContent).toBe('qwen2.5:7b +2');
    expect(model.title).toBe('Loaded: qwen2.5:7b, llama3:8b, phi3');
    expect(screen.getByText('CH_04 // OLLAMA').textContent).toBe('CH_04 // OLLAMA:11434');
  });

  it.each([
    [42.26, '42.3', 7],
    [153.7, '154', 10],
  ])('TPS %s', (tps, text, lit) => {
    renderStrip({ ...ARMED, lastTps: tps });
    const row = screen.getByTestId('tps-row-ollama');
    expect(screen.getByTestId('tps-ollama').textContent).toBe(text);
    expect(row.querySelectorAll('.segbar__seg--lit')).toHaveLength(lit);
  });

  it.each([
    [1234567, false, '1,234,567', 'strip__token-count'],
    [0, true, '0', 'strip__token-count strip__token-count--dim'],
  ])('token count %s (halted %s)', (tokens, halted, text, cls) => {
    renderStrip({ ...ARMED, tokens, active: !halted });
    const count = screen.getByTestId('tokens-ollama');
    expect(count.textContent).toBe(text);
    expect(count.className).toBe(cls);
  });

  it.each([
    [0, 'OFF'],
    [25, '25k tok'],
  ])('cap %s reads %s', (cap, text) => {
    renderStrip({ ...ARMED, agentCap: cap });
    expect(screen.getByTestId('cap-readout-ollama').textContent).toBe(text);
  });

  it('shows the blocked counters only while active', () => {
    renderStrip({ ...ARMED, injectionsBlocked: 3, portsBlocked: 1 });
    expect(screen.getByTitle('Context injection attempts blocked').textContent).toBe('3');
    expect(screen.getByTitle('Unauthorized network ports blocked').textContent).toBe('1');
    cleanup();
    renderStrip({ active: false, injectionsBlocked: 3 });
    expect(screen.queryByTitle('Context injection attempts blocked')).toBeNull();
  });
});

describe('ChannelStrip controls drive the store', () => {
  function liveStrip() {
    const backend = installFakeBackend();
    const store = createConsoleStore(desktopBackend, { sessionId: SESSION });
    store.applyLocalDetection({ ollama: { port: 11434, models: ['llama3:8b', 'phi3'] } });
    const view = render(<ChannelStrip id="ollama" state={store.getState()} store={store} />);
    const rerender = () => view.rerender(<ChannelStrip id="ollama" state={store.getState()} store={store} />);
    store.subscribe(rerender);
    return { backend, store };
  }

  it('halts with the life switch, unloads the first model, and revives', () => {
    const { backend, store } = liveStrip();
    act(() => fireEvent.click(screen.getByTestId('life-ollama')));
    expect(store.getState().channels.ollama.active).toBe(false);
    expect(backend.callsOf('unload_local_model')).toEqual([{ channel: 'ollama', port: 11434, model: 'llama3:8b' }]);
    expect(screen.getByTestId('life-ollama').getAttribute('aria-checked')).toBe('true');
    expect(screen.getByRole('switch', { name: 'MUTE' })).toHaveProperty('disabled', true);
    expect(screen.queryByTestId('pause-ollama')).toBeNull();
    act(() => fireEvent.click(screen.getByTestId('life-ollama')));
    expect(store.getState().channels.ollama.active).toBe(true);
  });

  it.each([
    ['pause', 'pause-ollama', (c: ChannelState) => c.paused, 'RESUME'],
    ['mute', 'mute-ollama', (c: ChannelState) => c.muted, undefined],
    ['solo', 'solo-ollama', (c: ChannelState) => c.soloed, undefined],
  ])('%s toggles', (_name, testId, read, after) => {
    const { store } = liveStrip();
    act(() => fireEvent.click(screen.getByTestId(testId)));
    expect(read(store.getState().channels.ollama)).toBe(true);
    if (after) expect(screen.getByTestId(testId).textContent).toBe(after);
  });

  it('sets the context window and shows its meter', () => {
    const { store } = liveStrip();
    act(() => fireEvent.change(screen.getByPlaceholderText('k'), { target: { value: '8' } }));
    expect(store.getState().channels.ollama.contextWindowSize).toBe(8);
    act(() => fireEvent.change(screen.getByPlaceholderText('k'), { target: { value: '-3' } }));
    expect(store.getState().channels.ollama.contextWindowSize).toBe(0);
  });

  it('sets the cap from the fader', () => {
    const { store } = liveStrip();
    act(() => fireEvent.change(screen.getByTestId('cap-ollama'), { target: { value: '25' } }));
    expect(store.getState().channels.ollama.agentCap).toBe(25);
    expect(screen.getByTestId('cap-readout-ollama').textContent).toBe('25k tok');
  });

  it('trips on a long reply, then TOKEN RESET clears the trip and resumes', async () => {
    const { backend, store } = liveStrip();
    backend.on('dispatch_local_request', () => ({
      channel: 'ollama',
      model: 'llama3:8b',
      promptTokens: 10,
      completionTokens: 1200,
      totalTokens: 1210,
      text: 'long',
    }));
    const reset = () => screen.getByTestId('token-reset-ollama') as HTMLButtonElement;
    expect(reset().disabled).toBe(true);
    act(() => {
      store.setRftLevel(1);
      store.setAgentCap('ollama', 1);
    });
    await act(() => store.sendPrompt('write a long answer', ['ollama']));
    expect(screen.getByTestId('strip-ollama').querySelector('[data-status]')?.textContent).toBe('FUSE TRIPPED');
    expect(reset().disabled).toBe(false);
    act(() => fireEvent.click(reset()));
    const c = store.getState().channels.ollama;
    expect([c.stopLossBlown, c.paused, c.tokens]).toEqual([false, false, 1210]);
    expect(reset().disabled).toBe(true);
  });

  it('keeps UNDO disabled while a request is in flight', () => {
    renderStrip({ ...ARMED, awaiting: true, history: [{ prompt: 'a', response: 'b' }] });
    expect(screen.getByTestId('undo-ollama')).toHaveProperty('disabled', true);
  });

  it('undoes the last turn without refunding its tokens', async () => {
    const { backend, store } = liveStrip();
    backend.on('dispatch_local_request', () => ({
      channel: 'ollama',
      model: 'llama3:8b',
      promptTokens: 3,
      completionTokens: 4,
      totalTokens: 7,
      text: 'four',
    }));
    act(() => store.setRftLevel(1));
    await act(() => store.sendPrompt('2+2?', ['ollama']));
    expect(screen.getByTestId('reply-ollama').textContent).toBe('four');
    const undo = screen.getByTestId('undo-ollama') as HTMLButtonElement;
    expect(undo.title).toBe('Undo last turn — clears it from this strip, does not un-bill spent tokens');
    act(() => fireEvent.click(undo));
    expect(screen.queryByTestId('reply-ollama')).toBeNull();
    expect(screen.queryByTestId('undo-ollama')).toBeNull();
    expect(screen.getByTestId('tokens-ollama').textContent).toBe('7');
  });
});

/** One strip over a stand-in stream, with the deltas delivered a frame at a time. */
async function streamingStrip() {
  const { fake, store, streams, drawFrames } = streamingConsole({ ollama: { port: 11434, models: ['llama3'] } });
  function Strip({ store }: { store: ConsoleStore }) {
    return <ChannelStrip id="ollama" state={useConsoleState(store)} store={store} />;
  }
  render(<Strip store={store} />);
  store.setLive(true);
  await act(() => {
    void store.sendPrompt('why?', ['ollama']);
    return Promise.resolve();
  });
  let tokens = 0;
  const delta = (text: string, count = ++tokens) =>
    act(() => {
      fake.emit('dispatch-delta', { requestId: streams[0].args.requestId, text, completionTokens: count });
      drawFrames();
    });
  return { store, delta, reply: () => screen.getByTestId('reply-ollama') };
}

describe('ChannelStrip while a reply streams', () => {
  const words = (n: number, from = 0) => Array.from({ length: n }, (_, i) => `w${from + i} `).join('');

  it.each([
    ['empty', '', []],
    ['shorter than a run', words(10), []],
    ['one long word is never cut', 'x'.repeat(3 * STREAM_RUN_CHARS), []],
    ['cut after the first space at the run length', 'a'.repeat(STREAM_RUN_CHARS + 3) + ' b c', [STREAM_RUN_CHARS + 4]],
    ['a line break cuts too', 'a'.repeat(STREAM_RUN_CHARS - 1) + '\nb', [STREAM_RUN_CHARS]],
    ['a space just before the run length does not', 'a'.repeat(STREAM_RUN_CHARS - 2) + ' ' + 'b'.repeat(9), []],
    ['emoji are never split', '😀'.repeat(STREAM_RUN_CHARS) + ' z', [2 * STREAM_RUN_CHARS + 1]],
  ])('cuts runs: %s', (_name, text, cuts) => {
    expect(streamRunCuts(text)).toEqual(cuts);
  });

  it('cuts a growing text where it cuts the whole of it, whatever the pieces it came in', () => {
    const text = words(400) + '\n\n' + words(300, 400);
    for (const step of [1, 7, 256, 999]) {
      let cuts: number[] = [];
      for (let end = step; end < text.length + step; end += step) cuts = streamRunCuts(text.slice(0, end), cuts);
      expect(cuts).toEqual(streamRunCuts(text));
    }
  });

  it('a delta changes only the last run: the earlier runs keep their nodes and text', async () => {
    const { delta, reply } = await streamingStrip();
    await delta('\n ' + words(100));
    const first = reply().querySelector('.strip__text > span')!;
    const [firstNode, firstText] = [first.firstChild, first.textContent];
    for (let i = 1; i <= 5; i++) await delta(words(50, 100 * i));
    const runs = [...reply().querySelectorAll('.strip__text > span')];
    expect(runs.length).toBeGreaterThan(3);
    expect([runs[0], runs[0].firstChild, runs[0].textContent]).toEqual([first, firstNode, firstText]);
    expect(reply().textContent).toBe(
      (words(100) + [1, 2, 3, 4, 5].map((i) => words(50, 100 * i)).join('')).trimStart(),
    );
  });

  it('scrolls to the newest line only when the text grew taller: a scroll repaints the whole box', async () => {
    let height = 100;
    vi.spyOn(Element.prototype, 'scrollHeight', 'get').mockImplementation(() => height);
    const scrolls = vi.spyOn(Element.prototype, 'scrollTop', 'set');
    const { delta } = await streamingStrip();
    await delta('a');
    await delta('b');
    height = 120;
    await delta('c');
    await delta('d');
    expect(scrolls.mock.calls).toEqual([[100], [120]]);
  });

  it('redraws the token count and the rate at most every so often, and the newest once that time is up', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] });
    const { delta } = await streamingStrip();
    const shown = () => screen.getByTestId('tokens-ollama').textContent;
    await delta('a', 1);
    expect(shown()).toBe('1');
    await delta('b', 2);
    await delta('c', 3);
    expect(shown()).toBe('1');
    await act(() => vi.advanceTimersByTime(STREAM_FIGURE_MS));
    expect(shown()).toBe('3');
    await delta('d', 4);
    expect(shown()).toBe('3');
  });
});
