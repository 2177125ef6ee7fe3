// @vitest-environment jsdom
// jsdom, where the markdown sanitiser works, so the strips show formatted replies as the window does.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { StreamResult } from '../backend';
import type { ConsoleStore } from '../console/store';
import { removeFakeBackend, streamingConsole } from '../console/testSupport';
import { ChannelChip } from './ChannelChip';
import { ChannelStrip } from './ChannelStrip';
import { Composer } from './Composer';
import { useConsoleState } from './useConsole';
import { markdownReady } from '../markdown/Markdown';

beforeAll(() => markdownReady);

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  removeFakeBackend();
  vi.restoreAllMocks();
});

function Desk({ store }: { store: ConsoleStore }) {
  const state = useConsoleState(store);
  return (
    <>
      <Composer store={store} userAgent="X11" />
      <ChannelStrip id="ollama" state={state} store={store} />
      <ChannelStrip id="vllm" state={state} store={store} />
    </>
  );
}

/** The composer and two strips over a stand-in whose streams end when the test says so. */
function liveDesk() {
  const { fake, store, streams, drawFrames, drawAllFrames } = streamingConsole(
    { ollama: { port: 11434, models: ['llama3', 'qwen'] }, vllm: { port: 8000, models: ['v'] } },
    { dispatch_stop: () => true },
  );
  render(<Desk store={store} />);
  const ui = {
    text: () => screen.getByRole<HTMLTextAreaElement>('textbox', { name: 'Task' }),
    send: () => screen.getByRole<HTMLButtonElement>('button', { name: /SEND/ }),
    live: () => screen.getByTestId('live-switch'),
    reply: (id: string) => screen.getByTestId(`reply-${id}`).textContent,
    ask: async (text: string, ...targets: string[]) => {
      for (const t of targets) fireEvent.click(screen.getByRole('button', { name: t }));
      fireEvent.change(ui.text(), { target: { value: text } });
      await act(async () => fireEvent.click(ui.send()));
      // The strips take their new streams' look in turns, a frame each.
      act(drawAllFrames);
    },
    delta: (i: number, text: string, completionTokens: number) =>
      act(() => {
        fake.emit('dispatch-delta', { requestId: streams[i].args.requestId, text, completionTokens });
        drawFrames();
      }),
    /** Ends the stream with these fields and draws the frames after, the strip's turn among them. */
    finish: async (i: number, fields: Partial<StreamResult>) => {
      await ui.end(i, fields);
      act(drawAllFrames);
    },
    end: (i: number, fields: Partial<StreamResult>) =>
      act(async () =>
        streams[i].answer.resolve({
          channel: streams[i].args.channel as string,
          model: streams[i].args.model as string,
          promptTokens: 2,
          completionTokens: 3,
          totalTokens: 5,
          text: '',
          stopped: false,
          estimated: false,
          doneReason: 'stop',
          ttftMs: 10,
          tokensPerSecond: 61.25,
          ...fields,
        }),
      ),
  };
  return { fake, store, streams, ui, drawFrames, drawAllFrames };
}

describe('LIVE', () => {
  it('is off at first, remembered when turned on, and sends streams that grow on the strips as text, formatted once done', async () => {
    const { fake, streams, ui } = liveDesk();
    expect(ui.live().getAttribute('aria-checked')).toBe('false');
    fireEvent.click(ui.live());
    expect([ui.live().getAttribute('aria-checked'), localStorage.getItem('bastion-anvil.live-replies')]).toEqual([
      'true',
      'true',
    ]);
    await ui.ask('why?', 'OLLAMA', 'VLLM');
    expect(fake.callsOf('dispatch_local_request')).toEqual([]);
    expect(streams.map((s) => s.args.channel)).toEqual(['ollama', 'vllm']);
    expect(ui.reply('ollama')).toBe('THINKING…');
    ui.delta(0, '**Because**', 1);
    expect(ui.reply('ollama')).toBe('**Because**');
    ui.delta(0, ' it is.', 3);
    expect(ui.reply('ollama')).toBe('**Because** it is.');
    await ui.finish(0, { text: '**Because** it is.' });
    expect(screen.getByTestId('reply-ollama').querySelector('strong')?.textContent).toBe('Because');
  });

  it("strips take their new stream's look one a frame, after the frame that draws the send", async () => {
    const { drawFrames } = liveDesk();
    fireEvent.click(screen.getByTestId('live-switch'));
    for (const t of ['OLLAMA', 'VLLM']) fireEvent.click(screen.getByRole('button', { name: t }));
    fireEvent.change(screen.getByRole('textbox', { name: 'Task' }), { target: { value: 'why?' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: /SEND/ })));
    const seen = [];
    for (let i = 0; i < 4; i++) {
      seen.push(['ollama', 'vllm'].map((id) => (screen.queryByTestId(`stop-${id}`) ? 'STOP' : '-')).join(' '));
      act(drawFrames);
    }
    expect([screen.getByTestId('stop-all').textContent, ...seen]).toEqual([
      'STOP ALL',
      '- -',
      '- -',
      'STOP -',
      'STOP STOP',
    ]);
  });

  it('a strip takes its finished look in a frame of its own, with no other text drawn in it', async () => {
    const { ui, drawFrames } = liveDesk();
    fireEvent.click(ui.live());
    await ui.ask('why?', 'OLLAMA', 'VLLM');
    ui.delta(0, '**Done**', 2);
    ui.delta(1, 'still', 1);
    await ui.end(0, { text: '**Done**' });
    // vllm's new text comes (and a frame is drawn) as ollama's stream ends: it waits behind
    // ollama's turn, which comes in the frame after, alone.
    ui.delta(1, ' going', 2);
    const look = () => [
      screen.getByTestId('reply-ollama').querySelector('strong') ? 'formatted' : ui.reply('ollama'),
      screen.queryByTestId('stop-ollama') ? 'STOP' : screen.queryByTestId('copy-ollama') ? 'COPY' : '-',
      screen.getByTestId('strip-ollama').hasAttribute('data-held') ? 'held' : 'now',
      ui.reply('vllm'),
    ];
    const seen = [look()];
    for (let i = 0; i < 3; i++) {
      act(drawFrames);
      seen.push(look());
    }
    expect(seen).toEqual([
      ['**Done**', 'STOP', 'held', 'still'],
      ['formatted', 'COPY', 'now', 'still'],
      ['formatted', 'COPY', 'now', 'still going'],
      ['formatted', 'COPY', 'now', 'still going'],
    ]);
  });

  it('keeps STOP above the growing text, where a pointer aimed at it stays on it, and shows no leading blank', async () => {
    const { ui } = liveDesk();
    fireEvent.click(ui.live());
    await ui.ask('why?', 'OLLAMA');
    ui.delta(0, '\n\n  First line', 3);
    const stop = screen.getByTestId('stop-ollama');
    const reply = screen.getByTestId('reply-ollama');
    expect([
      ui.reply('ollama'),
      Boolean(stop.compareDocumentPosition(reply) & Node.DOCUMENT_POSITION_FOLLOWING),
      Boolean(
        screen.getByTestId('measure-TTFT-ollama').compareDocumentPosition(reply) & Node.DOCUMENT_POSITION_FOLLOWING,
      ),
    ]).toEqual(['First line', true, true]);
  });

  it('STOP ends one stream, STOP ALL the rest; SEND is back once nothing runs', async () => {
    const { fake, streams, ui } = liveDesk();
    fireEvent.click(ui.live());
    await ui.ask('why?', 'OLLAMA', 'VLLM');
    ui.delta(0, 'Partial', 1);
    expect([ui.send().textContent?.trim(), screen.getByTestId('stop-all').textContent]).toEqual([
      'SENDING',
      'STOP ALL',
    ]);
    fireEvent.click(screen.getByTestId('stop-ollama'));
    expect(screen.getByTestId('stopping-ollama').textContent).toBe('STOPPING');
    fireEvent.click(screen.getByTestId('stop-all'));
    expect(fake.callsOf('dispatch_stop')).toEqual([
      { requestId: streams[0].args.requestId },
      { requestId: streams[1].args.requestId },
    ]);
    await ui.finish(0, { text: 'Partial', stopped: true, completionTokens: 1, totalTokens: 3 });
    expect([ui.reply('ollama'), screen.getByTestId('stopped-ollama').textContent]).toEqual(['Partial', 'STOPPED']);
    expect(screen.queryByTestId('stop-ollama')).toBeNull();
    fireEvent.change(ui.text(), { target: { value: 'next' } });
    expect(ui.send().disabled).toBe(true);
    await ui.finish(1, { text: '', stopped: true, completionTokens: 0, totalTokens: 2 });
    expect([ui.send().disabled, ui.send().textContent?.trim(), screen.queryByTestId('stop-all')]).toEqual([
      false,
      'SEND →',
      null,
    ]);
    expect(ui.text().value).toBe('next');
  });

  it('shows time to first token and the rate while streaming and keeps them with the reply', async () => {
    const { ui } = liveDesk();
    fireEvent.click(ui.live());
    await ui.ask('why?', 'OLLAMA');
    const figures = () =>
      ['TTFT', 'T/S', 'TIME', 'TOK'].map((m) => screen.getByTestId(`measure-${m}-ollama`).textContent);
    // The four figures from the start, as the finished reply has them: the bar keeps its lines.
    expect(figures()).toEqual(['TTFT …', 'T/S …', 'TIME …', 'TOK 0']);
    ui.delta(0, 'a', 1);
    expect(figures()).toEqual(['TTFT 0 ms', 'T/S …', 'TIME …', 'TOK 1']);
    await ui.finish(0, { text: 'ab', completionTokens: 7, totalTokens: 9 });
    expect(figures()).toEqual(['TTFT 0 ms', 'T/S 61.3', 'TIME 0 ms', 'TOK 7']);
  });
});

describe('the strip', () => {
  it('offers the listed models; the choice reaches the next request', async () => {
    const { streams, ui } = liveDesk();
    fireEvent.click(ui.live());
    const pick = screen.getByTestId<HTMLSelectElement>('model-pick-ollama');
    expect([...pick.options].map((o) => o.value)).toEqual(['llama3', 'qwen']);
    expect(screen.queryByTestId('model-pick-vllm')).toBeNull();
    fireEvent.change(pick, { target: { value: 'qwen' } });
    await ui.ask('hi', 'OLLAMA');
    expect([streams[0].args.model, screen.getByTestId('model-ollama').textContent]).toEqual(['qwen', 'qwen +1']);
  });

  it('a muted strip hides the streaming text but can still be stopped', async () => {
    const { fake, store, ui } = liveDesk();
    fireEvent.click(ui.live());
    act(() => store.toggleMute('ollama'));
    await ui.ask('why?', 'OLLAMA');
    ui.delta(0, 'secret', 1);
    expect(ui.reply('ollama')).toBe('OUTPUT HIDDENSTILL RUNNING');
    fireEvent.click(screen.getByTestId('stop-ollama'));
    expect(fake.callsOf('dispatch_stop')).toHaveLength(1);
  });

  it("the chip's menu offers the same models", () => {
    const { store } = liveDesk();
    cleanup();
    render(<ChannelChip id="ollama" channel={store.getState().channels.ollama} store={store} />);
    fireEvent.click(screen.getByTestId('chip-menu-ollama'));
    fireEvent.change(screen.getByTestId('model-pick-chip-ollama'), { target: { value: 'qwen' } });
    expect(store.getState().channels.ollama.chosenModel).toBe('qwen');
  });

  it('says so when the chosen model is gone and the first stands in', () => {
    const { store } = liveDesk();
    act(() => store.chooseModel('ollama', 'qwen'));
    act(() => store.applyLocalDetection({ ollama: { port: 11434, models: ['llama3', 'phi3'] } }));
    expect(screen.getByTestId('model-note-ollama').textContent).toBe('qwen is gone — using llama3');
  });

  it('copies the reply as it was written and brings the first target into view on send', async () => {
    const { ui } = liveDesk();
    const scrolled: string[] = [];
    // jsdom does not lay out, so it has no scrollIntoView; the stand-in records which strip was asked.
    Object.defineProperty(Element.prototype, 'scrollIntoView', {
      configurable: true,
      value(this: Element) {
        scrolled.push(this.getAttribute('data-testid') ?? '');
      },
    });
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    fireEvent.click(ui.live());
    await ui.ask('code?', 'OLLAMA', 'VLLM');
    expect(scrolled).toEqual(['strip-ollama']);
    await ui.finish(0, { text: '# Title\n\n`x`' });
    fireEvent.click(screen.getByTestId('copy-ollama'));
    expect(writeText).toHaveBeenCalledWith('# Title\n\n`x`');
    delete (Element.prototype as { scrollIntoView?: unknown }).scrollIntoView;
  });
});
