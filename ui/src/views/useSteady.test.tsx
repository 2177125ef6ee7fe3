import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useSteady } from './useSteady';

function Figures({ values, throttle }: { values: number[]; throttle: boolean }) {
  return (
    <>
      {values.map((v, i) => (
        <Figure key={i} i={i} value={v} throttle={throttle} />
      ))}
    </>
  );
}

function Figure({ i, value, throttle }: { i: number; value: number; throttle: boolean }) {
  const shown = useSteady(value, throttle, 1000, true);
  return <span data-testid={`f${i}`}>{shown}</span>;
}

describe('shared steady figures', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] });
    // Just past a slot's start, so that the slot ends 990 ms on.
    vi.advanceTimersByTime(10_010);
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });
  const shown = () => [0, 1, 2].map((i) => screen.getByTestId(`f${i}`).textContent);

  it('hold a new value until the end of its slot, and then all change in the same moment', () => {
    const { rerender } = render(<Figures values={[0, 0, 0]} throttle />);
    // The first change in a long while is held as well: it would be drawn with the text
    // that brought it.
    rerender(<Figures values={[5, 0, 0]} throttle />);
    expect(shown()).toEqual(['0', '0', '0']);
    act(() => vi.advanceTimersByTime(500));
    rerender(<Figures values={[6, 3, 0]} throttle />);
    expect(shown()).toEqual(['0', '0', '0']);
    act(() => vi.advanceTimersByTime(491));
    expect(shown()).toEqual(['6', '3', '0']);
    // A value that came in the slot just ended would be shown by the next drawing too; one
    // that comes now waits for this slot's end.
    rerender(<Figures values={[7, 3, 2]} throttle />);
    expect(shown()).toEqual(['6', '3', '0']);
    act(() => vi.advanceTimersByTime(1000));
    expect(shown()).toEqual(['7', '3', '2']);
  });

  it('show every value at once when not throttled', () => {
    const { rerender } = render(<Figures values={[0, 0, 0]} throttle={false} />);
    rerender(<Figures values={[4, 0, 1]} throttle={false} />);
    expect(shown()).toEqual(['4', '0', '1']);
  });

  it('drop a held value that goes back to the one shown', () => {
    const { rerender } = render(<Figures values={[0, 0, 0]} throttle />);
    rerender(<Figures values={[5, 0, 0]} throttle />);
    rerender(<Figures values={[0, 0, 0]} throttle />);
    act(() => vi.advanceTimersByTime(2000));
    rerender(<Figures values={[9, 0, 0]} throttle />);
    // Held since this slot, not since the dropped value's.
    expect(shown()).toEqual(['0', '0', '0']);
  });
});
