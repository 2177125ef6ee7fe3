import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ChannelState } from '../console/model';
import { createConsoleStore, type ConsoleStore } from '../console/store';
import { installFakeBackend, removeFakeBackend, SESSION, stateWith, streamingConsole } from '../console/testSupport';
import {
  ChannelStrip,
  lastLineStart,
  STREAM_FIGURE_MS,
  STREAM_FREEZE_CHARS,
  STREAM_ROOM_PX,
  stripFrame,
} from './ChannelStrip';
import { STREAM_QUIET_MS } from './useSteady';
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
  const { fake, store, streams, drawFrames, drawAllFrames } = streamingConsole({
    ollama: { port: 11434, models: ['llama3'] },
  });
  function Strip({ store }: { store: ConsoleStore }) {
    return <ChannelStrip id="ollama" state={useConsoleState(store)} store={store} />;
  }
  render(<Strip store={store} />);
  store.setLive(true);
  await act(() => {
    void store.sendPrompt('why?', ['ollama']);
    return Promise.resolve();
  });
  act(drawAllFrames);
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

  // Lines of 10 characters: the character at each offset sits on line offset ÷ 10.
  const lines = (offset: number) => Math.floor(offset / 10) * 17;
  it.each([
    ['empty', 0, lines, undefined],
    ['one line', 8, lines, undefined],
    ['a last line of its own', 35, lines, 30],
    ['the last line one character long', 31, lines, 30],
    ['a character that cannot be measured', 35, (o: number) => (o === 17 ? undefined : lines(o)), undefined],
  ])('finds where the last line starts: %s', (_name, length, topOf, start) => {
    expect(lastLineStart(length, topOf)).toBe(start);
  });

  it('moves finished lines into blocks that keep their nodes, cut where a line starts', async () => {
    // The window's lines, as a range's boxes would report them: 40 characters a line.
    vi.spyOn(Range.prototype, 'getClientRects').mockImplementation(function (this: Range) {
      const rect = { top: Math.floor(this.startOffset / 40) * 17 } as DOMRect;
      return Object.assign([rect], { item: () => rect }) as unknown as DOMRectList;
    });
    const { delta, reply } = await streamingStrip();
    // The first text fills more lines than are left open; the cut is taken with the next.
    await delta('\n ' + words(120));
    await delta(words(10, 120));
    const blocks = () => [...reply().querySelectorAll('.strip__text > div')];
    expect(blocks().length).toBe(2);
    const [first] = blocks();
    const [firstNode, firstText] = [first.firstChild, first.textContent];
    expect(firstText!.length % 40).toBe(0);
    for (let i = 1; i <= 8; i++) await delta(words(60, 100 * i + 30));
    expect(blocks().length).toBeGreaterThan(3);
    expect([blocks()[0], blocks()[0].firstChild, blocks()[0].textContent]).toEqual([first, firstNode, firstText]);
    for (const b of blocks().slice(0, -1)) expect(b.textContent!.length % 40).toBe(0);
    expect(blocks().at(-1)!.textContent!.length).toBeLessThan(STREAM_FREEZE_CHARS + 60 * 5);
    expect(reply().textContent).toBe(
      (words(130) + [1, 2, 3, 4, 5, 6, 7, 8].map((i) => words(60, 100 * i + 30)).join('')).trimStart(),
    );
  });

  it('follows the text in jumps: it scrolls only when the text reaches the bottom of the box', async () => {
    let [height, top] = [0, 0];
    vi.spyOn(Element.prototype, 'scrollHeight', 'get').mockImplementation(() => height);
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockImplementation(() => 200);
    vi.spyOn(Element.prototype, 'scrollTop', 'get').mockImplementation(() => top);
    const scrolls = vi.spyOn(Element.prototype, 'scrollTop', 'set').mockImplementation((v: number) => {
      top = Math.min(v, height - 200);
    });
    const { delta } = await streamingStrip();
    // The scrolled height holds the text and the room kept below it.
    for (const text of [100, 200, 210, 300, 360, 370]) {
      height = text + STREAM_ROOM_PX;
      await delta('x');
    }
    // At 210 the text passed the box's 200 and the box scrolled to its end (160), which
    // showed the text down to 360.
    expect(scrolls.mock.calls).toEqual([[360], [520]]);
  });

  it('redraws the token count at most every so often, with the text, or on its own once the text stops', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] });
    const { delta } = await streamingStrip();
    const shown = () => screen.getByTestId('tokens-ollama').textContent;
    await delta('a', 1);
    expect(shown()).toBe('1');
    await delta('b', 2);
    await delta('c', 3);
    expect(shown()).toBe('1');
    // Due, but drawn with the next text rather than on its own.
    await act(() => vi.advanceTimersByTime(STREAM_FIGURE_MS));
    expect(shown()).toBe('1');
    await delta('d', 4);
    expect(shown()).toBe('4');
    await delta('e', 5);
    expect(shown()).toBe('4');
    // No more text: the newest count is drawn a while after it was due.
    await act(() => vi.advanceTimersByTime(STREAM_FIGURE_MS + STREAM_QUIET_MS + 1));
    expect(shown()).toBe('5');
  });
});
