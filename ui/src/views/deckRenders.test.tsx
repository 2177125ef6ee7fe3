// @vitest-environment jsdom
// While one strip streams, a delta per frame must redraw that strip and what shows its
// figures, not the other five strips, the knobs or the bus: in the software-painted
// window six streams re-rendering the whole deck every frame cost the frame rate.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ConsoleStore } from '../console/store';
import { removeFakeBackend, streamingConsole } from '../console/testSupport';
import { Composer } from './Composer';
import { ConsoleDeck } from './ConsoleDeck';
import { useConsoleState } from './useConsole';

// Renders counted by test id: a strip draws its VU meter and a knob row its knobs on every render.
const renders = new Map<string, number>();
const count = (id = '?') => renders.set(id, (renders.get(id) ?? 0) + 1);
vi.mock('../widgets/VuMeter', async (original) => {
  const m = await original<typeof import('../widgets/VuMeter')>();
  return { ...m, VuMeter: (p: Parameters<typeof m.VuMeter>[0]) => (count(p.testId), m.VuMeter(p)) };
});
vi.mock('../widgets/Knob', async (original) => {
  const m = await original<typeof import('../widgets/Knob')>();
  return { ...m, Knob: (p: Parameters<typeof m.Knob>[0]) => (count(p.testId), m.Knob(p)) };
});
vi.mock('../widgets/NeedleMeter', async (original) => {
  const m = await original<typeof import('../widgets/NeedleMeter')>();
  return { ...m, NeedleMeter: (p: Parameters<typeof m.NeedleMeter>[0]) => (count(p.testId), m.NeedleMeter(p)) };
});

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  removeFakeBackend();
});

function Desk({ store }: { store: ConsoleStore }) {
  const state = useConsoleState(store);
  return (
    <>
      <Composer store={store} userAgent="X11" />
      <ConsoleDeck state={state} store={store} onOpenReference={() => {}} />
    </>
  );
}

describe('the deck while a strip streams', () => {
  it('redraws the streaming reply on each delta, and not the meters of its strip, the other strips, the knobs or the signal meter', async () => {
    const { fake, store, streams, drawFrames, drawAllFrames } = streamingConsole({
      ollama: { port: 11434, models: ['llama3'] },
      vllm: { port: 8000, models: ['v'] },
    });
    render(<Desk store={store} />);
    fireEvent.click(screen.getByTestId('live-switch'));
    fireEvent.click(screen.getByRole('button', { name: 'VLLM' }));
    fireEvent.change(screen.getByRole('textbox', { name: 'Task' }), { target: { value: 'why?' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: /SEND/ })));
    act(drawAllFrames);
    expect(streams.map((s) => s.args.channel)).toEqual(['vllm']);

    renders.clear();
    const deltas = ['Because', ' it', ' is', ' so', '.'];
    deltas.forEach((text, i) =>
      act(() => {
        fake.emit('dispatch-delta', { requestId: streams[0].args.requestId, text, completionTokens: i + 1 });
        drawFrames();
      }),
    );
    expect(screen.getByTestId('reply-vllm').textContent).toBe('Because it is so.');
    expect(Object.fromEntries(renders)).toEqual({});
  });
});
